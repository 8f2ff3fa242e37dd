/*
 * Checks the JSON form of a session record in both directions: the pretty text writer, the sorted
 * value form and the reader. One small record and its exact text serve as the shared reference,
 * and the tests either change a copy of that record or hand the reader text of their own. Faults
 * are checked by the wording of the thrown error, so a changed message breaks these tests even
 * where behaviour stays the same.
 */
#include "session/record/session_metadata.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <regex>
#include <string>

#include "error/error.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {
namespace {

SessionMetadata minimal() {
  SessionMetadata m;
  m.version = 1;
  m.id = "0123456789abcdef0123456789abcdef";
  m.created_at = time::parse_strict("2024-05-01T10:00:00.123Z");
  // Four fraction digits go in, but the expected text has six (`.001500Z`), while `.123` stays at
  // three: the writer formats the time itself and does not echo the input.
  m.updated_at = time::parse_strict("2024-05-01T10:00:01.0015Z");
  m.cwd = "/work/repo";
  m.model = "m";
  m.api_base_url = "http://127.0.0.1:1";
  return m;
}

// Must stay byte for byte what the writer produces for `minimal()`, including member order and
// two-space indent. The four optional members are unset there and so are absent, not null.
constexpr std::string_view kMinimalText = R"({
  "version": 1,
  "id": "0123456789abcdef0123456789abcdef",
  "created_at": "2024-05-01T10:00:00.123Z",
  "updated_at": "2024-05-01T10:00:01.001500Z",
  "cwd": "/work/repo",
  "model": "m",
  "api_base_url": "http://127.0.0.1:1",
  "event_count": 0,
  "remote_sync_seq": 0
})";

TEST(SessionMetadata, MinimalRecordHasNineMembersAndNoFinalLineBreak) {
  EXPECT_EQ(to_pretty_json(minimal()), kMinimalText);
  EXPECT_EQ(read_session_metadata(kMinimalText), minimal());
}

TEST(SessionMetadata, FullRecordRoundTrips) {
  auto m = minimal();
  m.model_display_name = "Model";
  // An empty title is still a set title: it is written as `""` and must not come back as unset.
  m.title = "";
  // The largest 64-bit value would lose digits if it passed through a double on the way out or in.
  m.event_count = std::numeric_limits<std::uint64_t>::max();
  m.remote_id = "r\"1";
  m.remote_sync_seq = 7;
  m.close_reason = "done";
  const auto text = to_pretty_json(m);
  EXPECT_NE(text.find("\n  \"title\": \"\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"event_count\": 18446744073709551615,"), std::string::npos);
  EXPECT_EQ(read_session_metadata(text), m);
  EXPECT_EQ(to_pretty_json(read_session_metadata(text)), text);
  // The value form lists its keys in byte order.
  const auto dumped = to_json_value(m).dump();
  // `rfind` with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(dumped.rfind("{\"api_base_url\":", 0), 0u) << dumped;
  EXPECT_EQ(dumped.substr(dumped.size() - 12), "\"version\":1}");
  // Nine required members plus the four optional ones set above.
  EXPECT_EQ(to_json_value(m).size(), 13u);
}

TEST(SessionMetadata, ReaderDefaultsAndLeniency) {
  // Keys match by exact case, so `Version` counts as unknown and is skipped like `extra`, leaving
  // `version` at 0. 12:00 at +02:00 is 10:00 UTC, the same instant as the second time, which has a
  // space in place of the `T`.
  const auto m = read_session_metadata(
      R"( {"id":"i","created_at":"2024-05-01T12:00:00+02:00","updated_at":"2024-05-01 10:00:00Z","cwd":"/w",
          "model":"m","api_base_url":"u","event_count":3,"title":null,"Version":9,"extra":{"a":[1]}} )");
  EXPECT_EQ(m.version, 0u);
  EXPECT_EQ(m.remote_sync_seq, 0u);
  EXPECT_FALSE(m.title);
  EXPECT_EQ(m.created_at, time::parse_strict("2024-05-01T10:00:00Z"));
  EXPECT_EQ(m.updated_at, m.created_at);
  EXPECT_EQ(to_pretty_json(m).find("title"), std::string::npos);

  // The array form goes by position in the text form's member order, with null holding the place
  // of each unset optional: index 9 is `event_count`, index 11 `remote_sync_seq`.
  const auto from_array = read_session_metadata(
      R"([1,"i","2024-05-01T10:00:00Z","2024-05-01T10:00:00Z","/w","m",null,"u",null,3,null,2,null])");
  EXPECT_EQ(from_array.remote_sync_seq, 2u);
  EXPECT_EQ(from_array.event_count, 3u);
}

TEST(SessionMetadata, ReaderFaults) {
  // Left open after a comma so that a case can append the remaining members and the closing brace.
  const std::string ok_head =
      R"({"id":"i","created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z","cwd":"/w","model":"m",)";
  // A bad value is reported before absent members: `{"version":-1}` also lacks `id`, yet the
  // message is about the integer. Among absent members, the first in record order is named.
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"missing api_base_url", ok_head + R"("event_count":1})", "missing field `api_base_url`"},
      {"first missing", R"({"created_at":"2024-05-01T10:00:00Z"})", "missing field `id`"},
      {"title twice after null", ok_head + R"("api_base_url":"u","event_count":1,"title":null,"title":"t"})",
       "duplicate field `title`"},
      {"version max+1", R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"version -1", R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {"version fraction", R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"cwd number", R"({"cwd":1})", "invalid type: integer `1`, expected path string"},
      {"time number", R"({"created_at":1})",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {"time text", R"({"created_at":"2024-13-01T10:00:00Z"})", "input is out of range"},
      {"null", "null", "invalid type: null, expected struct SessionMetadata"},
      {"short array", R"([1,"i"])", "invalid length 2, expected struct SessionMetadata with 13 elements"},
      {"empty array", "[]", "invalid length 1, expected struct SessionMetadata with 13 elements"},
      {"long array",
       R"([1,"i","2024-05-01T10:00:00Z","2024-05-01T10:00:00Z","/w","m",null,"u",null,3,null,2,null,4])",
       "trailing characters"},
      {"trailing", std::string(kMinimalText) + "x", "trailing characters"},
      {"empty", "", "EOF while parsing a value"},
  };
  static const std::regex suffix(" at line [0-9]+ column [0-9]+");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)read_session_metadata(c.text);
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      const std::string message = e.what();
      // Guards the `substr` below, which throws when its start lies past the end, and requires
      // that some text follows the expected message.
      ASSERT_GT(message.size(), c.message.size()) << message;
      EXPECT_EQ(message.substr(0, c.message.size()), c.message);
      EXPECT_TRUE(std::regex_match(message.substr(c.message.size()), suffix)) << message;
    }
  }
}

TEST(SessionMetadata, CwdThatIsNotUtf8CannotBeWritten) {
  auto m = minimal();
  m.cwd = "/w/\xff";
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one list.
  for (auto write : {+[](const SessionMetadata& x) { (void)to_pretty_json(x); },
                     +[](const SessionMetadata& x) { (void)to_json_value(x); }}) {
    try {
      write(m);
      ADD_FAILURE() << "written";
    } catch (const Error& e) {
      // Compared whole, since a write fault carries no line and column suffix as the reader's
      // faults do.
      EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
  }
}

}  // namespace
}  // namespace kelvane::session
