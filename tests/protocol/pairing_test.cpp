/*
 * Checks how two pairing replies are parsed from JSON text and how a poll interval becomes a
 * waiting time. Accepted texts are compared as whole structs, so a value landing in the wrong
 * field shows up. Refused texts go through read_message, which turns the thrown error into a
 * string without its position suffix. A table row with a null message pins the failure alone,
 * leaving its wording open. Both replies can arrive as an object or as an array in field order.
 */
#include "protocol/pairing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/read_message.hpp"

namespace kelvane::protocol {
namespace {

using test_support::read_message;

// The trailing `message` key is not a field of the struct, and its value is nested, so the reader
// has to skip a complete value rather than a single token.
constexpr const char* kCreate =
    R"({"pairing_id":"p1","pairing_secret":"s","user_code":"ABCD","verification_url":"https://x/v",)"
    R"("expires_at":"2030-01-01T00:00:00Z","poll_interval_ms":250,"message":{"ignored":[1]}})";

TEST(KelvanePairingCreateResponse, Reads) {
  // Initializer order is also the element order of the array form below. The interval is kept as
  // sent, 250, because the half-second minimum is applied later by pairing_poll_wait.
  KelvanePairingCreateResponse want{"p1", "s", "ABCD", "https://x/v", "2030-01-01T00:00:00Z", 250};
  EXPECT_EQ(read_kelvane_pairing_create_response(kCreate), want);
  EXPECT_EQ(
      read_kelvane_pairing_create_response(R"(["p1","s","ABCD","https://x/v","2030-01-01T00:00:00Z",250])"),
      want);
  // Values are not checked beyond their type.
  EXPECT_EQ(read_kelvane_pairing_create_response(
                R"({"pairing_id":"","pairing_secret":"","user_code":"","verification_url":"",)"
                R"("expires_at":"never","poll_interval_ms":18446744073709551615})"),
            (KelvanePairingCreateResponse{"", "", "", "", "never", 18446744073709551615u}));
}

TEST(KelvanePairingCreateResponse, Refuses) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: any error
  };
  // The second row lacks both `user_code` and `expires_at`, and the error names the earlier field.
  // The `pairing_id` row shows that a repeated key is reported ahead of the fields still missing.
  // An array must have exactly six elements, so five and seven both fail.
  const Case cases[] = {
      {R"({"pairing_id":"p","pairing_secret":"s","user_code":"u","verification_url":"v","poll_interval_ms":1})",
       "missing field `expires_at`"},
      {R"({"pairing_id":"p","pairing_secret":"s","verification_url":"v","poll_interval_ms":1})",
       "missing field `user_code`"},
      {R"({"pairing_id":"p","pairing_id":"q"})", "duplicate field `pairing_id`"},
      {R"(["p","s","u","v","e"])",
       "invalid length 5, expected struct KelvanePairingCreateResponse with 6 elements"},
      {R"(["p","s","u","v","e",1,2])", nullptr},
      {R"("p")", "invalid type: string \"p\", expected struct KelvanePairingCreateResponse"},
      {R"({"pairing_id":"p","pairing_secret":"s","user_code":"u","verification_url":"v","expires_at":"e",)"
       R"("poll_interval_ms":-1})",
       nullptr},
      {R"({"pairing_id":"p","pairing_secret":"s","user_code":"u","verification_url":"v","expires_at":"e",)"
       R"("poll_interval_ms":1.5})",
       nullptr},
      {R"({"pairing_id":null,"pairing_secret":"s","user_code":"u","verification_url":"v","expires_at":"e",)"
       R"("poll_interval_ms":1})",
       nullptr},
      {"{} {}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Text that is wrongly accepted comes back as "<no error>", which fails both branches below.
    // An exception other than Error is not caught by read_message and fails the test by itself.
    auto message = read_message(read_kelvane_pairing_create_response, c.text);
    if (c.message) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_NE(message, "<no error>");
    }
  }
}

TEST(KelvanePairingCreateResponse, PollWaitIsAtLeastHalfASecond) {
  struct Case {
    std::uint64_t interval_ms;
    std::chrono::milliseconds want;
  };
  // Intervals of 0 and 250 are raised to 500, and 2000 passes unchanged. The largest unsigned
  // value does not fit the signed millisecond count, so it must saturate at max; a plain 64-bit
  // cast would give -1, which the minimum would then turn into 500.
  const Case cases[] = {
      {0, std::chrono::milliseconds(500)},
      {250, std::chrono::milliseconds(500)},
      {500, std::chrono::milliseconds(500)},
      {2000, std::chrono::milliseconds(2000)},
      {18446744073709551615u, std::chrono::milliseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval_ms);
    KelvanePairingCreateResponse created;
    created.poll_interval_ms = c.interval_ms;
    EXPECT_EQ(pairing_poll_wait(created), c.want);
  }
}

TEST(KelvanePairingPollResponse, ReadsStatusForms) {
  struct Case {
    const char* text;
    KelvanePairingPollResponse want;
  };
  // A status may be a plain string or an object with one key whose value is null. Trailing
  // optional elements of the array form may be left out, so `["expired"]` is complete. A null
  // `api_key` reads the same as an absent one, and an approved reply without a key is accepted, so
  // the status alone does not promise a key.
  const Case cases[] = {
      {R"({"status":"pending"})", {KelvanePairingStatus::Pending, {}, {}, {}}},
      {R"({"status":"approved","api_key":null})", {KelvanePairingStatus::Approved, {}, {}, {}}},
      {R"({"status":"approved","api_key":"k","project_id":"p","project_name":"P","message":"ok"})",
       {KelvanePairingStatus::Approved, "k", "p", "P"}},
      {R"({"status":"cancelled"})", {KelvanePairingStatus::Cancelled, {}, {}, {}}},
      {R"({"status":{"expired":null}})", {KelvanePairingStatus::Expired, {}, {}, {}}},
      {R"(["expired"])", {KelvanePairingStatus::Expired, {}, {}, {}}},
      {R"(["approved","k",null])", {KelvanePairingStatus::Approved, "k", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_kelvane_pairing_poll_response(c.text), c.want);
  }
}

TEST(KelvanePairingPollResponse, Refuses) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: any error
  };
  // Status names match exactly, without case folding or trimming. The object form needs one key
  // with a null value, so an empty object, two keys or the value 1 fail. `[]` fails because
  // `status` is required, yet the message quotes the full length of 4, not the minimum of 1.
  const Case cases[] = {
      {R"({"status":"Pending"})",
       "unknown variant `Pending`, expected one of `pending`, `approved`, `expired`, `cancelled`"},
      {R"({"status":" pending"})",
       "unknown variant ` pending`, expected one of `pending`, `approved`, `expired`, `cancelled`"},
      {R"({"status":{"done":null}})",
       "unknown variant `done`, expected one of `pending`, `approved`, `expired`, `cancelled`"},
      {R"({"api_key":"k"})", "missing field `status`"},
      {R"({"status":"pending","status":"approved"})", "duplicate field `status`"},
      {"[]", "invalid length 0, expected struct KelvanePairingPollResponse with 4 elements"},
      {R"(["pending",null,null,null,null])", nullptr},
      {R"({"status":{"expired":1}})", nullptr},
      {R"({"status":{"expired":null,"pending":null}})", nullptr},
      {R"({"status":{}})", nullptr},
      {R"({"status":1})", nullptr},
      {R"({"status":null})", nullptr},
      {R"({"status":["pending"]})", nullptr},
      {R"({"status":"pending","api_key":5})", nullptr},
      {"true", "invalid type: boolean `true`, expected struct KelvanePairingPollResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = read_message(read_kelvane_pairing_poll_response, c.text);
    if (c.message) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_NE(message, "<no error>");
    }
  }
}

}  // namespace
}  // namespace kelvane::protocol
