/*
 * Pins the text a failed HTTP answer turns into and how the resulting error is later judged to be
 * about credentials. The larger tests walk a table of cases, with SCOPED_TRACE naming the row that
 * fails. http_status_error is held against format_http_error, so message and attached
 * HttpStatusError cannot drift apart, and is_auth_error is then asked about that same error. The
 * rest covers the text helpers for truncation, the request id header and charset decoding. It all
 * runs on values in memory, with no service started.
 */
#include "client/http_error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/transport/response_text.hpp"
#include "error/error.hpp"

namespace kelvane::client {
namespace {

TEST(FormatHttpError, WritesStatusPhraseAndTrimmedBody) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* expected;
  };
  // The colon belongs to the body: " \t\n" trims to nothing, so the text ends after the phrase. A
  // code without a registered phrase still keeps its number and any body.
  const Case cases[] = {
      {"body trimmed", 404, "  no such model \n", "ctx with 404 Not Found: no such model"},
      {"blank body has no colon", 503, " \t\n", "ctx with 503 Service Unavailable"},
      {"empty body", 429, "", "ctx with 429 Too Many Requests"},
      {"unregistered code", 599, "", "ctx with 599 <unknown status code>"},
      {"499 is unregistered too", 499, "x", "ctx with 499 <unknown status code>: x"},
      {"unicode blanks trimmed", 401, "\u00a0denied\u3000", "ctx with 401 Unauthorized: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_http_error("ctx", c.status, c.body), c.expected);
  }
}

TEST(IsAuthError, LooksOnlyAtTheOutermostMessageAndWholeNumbers) {
  struct Case {
    const char* message;
    bool expected;
  };
  // The words match in either case, the numbers only when nothing but non-digits surround them:
  // 14013 holds 401 in its middle, 40123 at its start and 4401 at its end, and none of them
  // counts.
  const Case cases[] = {
      {"chat completion failed with 401 Unauthorized", true},
      {"request failed with 403 Forbidden: nope", true},
      {"UNAUTHORIZED access", true},
      {"the key is forbidden here", true},
      {"status 401", true},
      {"(403)", true},
      // A port or a longer number that merely contains the digits is not.
      {"POST http://127.0.0.1:14013/v1/chat/completions timed out after 1 seconds", false},
      {"POST http://127.0.0.1:40123/v1/x", false},
      {"read 4401 bytes", false},
      {"chat completion failed with 404 Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_auth_error(Error(c.message)), c.expected);
  }
}

// An answer's status decides, whatever its body says; the text is read only
// for an error that carries no status.
TEST(IsAuthError, AnErrorWithAStatusIsJudgedByTheStatusAlone) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool expected;
  };
  const Case cases[] = {
      {"401", 401, "bad key", true},
      {"403 without a body", 403, "", true},
      {"a 422 naming extra_forbidden", 422,
       R"({"object":"error","message":{"detail":[{"type":"extra_forbidden","loc":["body","metadata"],)"
       R"("msg":"Extra inputs are not permitted"}]},"type":"invalid_request_error"})",
       false},
      {"a 500 quoting an upstream 403", 500, "upstream returned 403", false},
      {"a 400 about forbidden characters", 400, "tool name contains forbidden characters", false},
      {"a 404 that says unauthorized", 404, "unauthorized route", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = http_status_error("chat completion failed", c.status, c.body);
    const HttpStatusError* answered = e.find<HttpStatusError>();
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->status, c.status);
    EXPECT_EQ(answered->body, c.body);
    EXPECT_EQ(e.what(), format_http_error("chat completion failed", c.status, c.body));
    EXPECT_EQ(is_auth_error(e), c.expected);
    // Contexts added around it change nothing.
    e.context("POST http://127.0.0.1:1/v1/chat/completions");
    // The added context is now the outermost message and holds no status, so the verdict has to
    // come from the HttpStatusError further down the chain.
    EXPECT_EQ(is_auth_error(e), c.expected);
  }
  // The body is stored already trimmed, which lets code that decides on it compare without
  // trimming again.
  EXPECT_EQ(http_status_error("ctx", 401, "  padded \n").find<HttpStatusError>()->body, "padded");
  // Without a status the outermost message is all there is to read.
  EXPECT_TRUE(is_auth_error(std::runtime_error("401 Unauthorized")));
  EXPECT_FALSE(is_auth_error(std::runtime_error("connection refused")));
}

TEST(IsAuthError, IgnoresCauses) {
  Error e("401 Unauthorized");
  // This pushes the 401 text down to a cause, leaving "sync sessions" as the message that is read.
  e.context("sync sessions");
  EXPECT_FALSE(is_auth_error(e));
}

TEST(TruncateText, CountsCharactersNotBytes) {
  EXPECT_EQ(truncate_text("abcdef", 3), "abc...");
  EXPECT_EQ(truncate_text("abc", 3), "abc");
  EXPECT_EQ(truncate_text("", 0), "");
  EXPECT_EQ(truncate_text("a", 0), "...");
  // Each U+00E9 takes two bytes in UTF-8, so a limit of 2 keeps four bytes here. The dots come on
  // top of the limit, and the next line's four bytes fit it uncut.
  EXPECT_EQ(truncate_text("\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9...");
  EXPECT_EQ(truncate_text("\u00e9\u00e9", 2), "\u00e9\u00e9");
}

TEST(ResponseHeaderRequestId, TakesTheFirstVisibleTrimmedValue) {
  struct Case {
    const char* name;
    http::Headers headers;
    std::optional<std::string> expected;
  };
  // Blanks at the ends are trimmed, but one byte outside the visible range discards the whole
  // value instead of being cut out of it.
  const Case cases[] = {
      {"plain", {{"X-Request-Id", "abc"}}, "abc"},
      {"trimmed, tab allowed", {{"x-request-id", "\t abc \t"}}, "abc"},
      {"first of two", {{"x-request-id", "one"}, {"x-request-id", "two"}}, "one"},
      {"absent", {{"content-type", "text/plain"}}, std::nullopt},
      {"blanks only", {{"x-request-id", "   "}}, std::nullopt},
      {"byte above 126", {{"x-request-id", "ab\xc3\xa9"}}, std::nullopt},
      {"control byte", {{"x-request-id", "a\x01"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(response_header_request_id(c.headers), c.expected);
  }
}

// U+00E9 is the bytes C3 A9 in UTF-8 and the single byte E9 in ISO-8859-1. With no charset, or an
// unknown one, the body is read as UTF-8 and a stray FF becomes U+FFFD.
TEST(DecodeBodyText, FollowsTheContentTypeCharset) {
  EXPECT_EQ(decode_body_text({{"content-type", "text/plain"}}, "caf\xc3\xa9"), "caf\u00e9");
  EXPECT_EQ(decode_body_text({}, "a\xff"), "a\ufffd");
  EXPECT_EQ(decode_body_text({{"content-type", "text/plain; charset=\"ISO-8859-1\""}}, "caf\xe9"),
            "caf\u00e9");
  EXPECT_EQ(decode_body_text({{"content-type", "text/plain; charset=no-such-charset"}}, "ok\xff"),
            "ok\ufffd");
}

}  // namespace
}  // namespace kelvane::client
