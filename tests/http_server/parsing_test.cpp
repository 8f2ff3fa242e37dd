/*
 * Checks text functions of the server without opening a socket: splitting and decoding a query
 * string, comparing two byte strings, and writing one server-sent event.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_server/constant_time.hpp"
#include "http_server/request.hpp"
#include "http_server/response.hpp"
#include "support/errors.hpp"

namespace kelvane::http_server {
namespace {

struct QueryCase {
  std::string raw;
  QueryPairs expected;
};

// Order and repeated names are kept. Splitting comes before decoding, so "k%3D=v%26w" gives the
// name "k=" and the value "v&w"; only the first '=' splits a pair.
TEST(ParseQuery, DecodesFormPairsInOrder) {
  const std::vector<QueryCase> cases = {
      {"", {}},
      {"since=5&stream=true", {{"since", "5"}, {"stream", "true"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"q=hello+world%21", {{"q", "hello world!"}}},
      {"k%3D=v%26w", {{"k=", "v&w"}}},
      {"flag", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"euro=%E2%82%AC", {{"euro", "\xE2\x82\xAC"}}},
      {"p=%2B", {{"p", "+"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.raw), c.expected) << c.raw;
}

// Names are checked as well as values. "%C3" is a valid escape, but it begins a two-byte UTF-8
// character that never ends.
TEST(ParseQuery, RefusesMalformedEscapesAndNonUtf8) {
  for (std::string raw : {"a=%zz", "a=%4", "a=%", "%G1=x", "a=%FF", "a=1&b=%C3"}) {
    Error e = testing::error_of([&] { parse_query(raw); });
    EXPECT_FALSE(std::string(e.what()).empty()) << raw;
  }
}

// NUL bytes count like others, so those cases give an explicit length; a plain literal would end
// at the first NUL.
TEST(ConstantTimeEqual, ComparesWholeBytesOnly) {
  struct Case {
    std::string presented;
    std::string expected;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"Bearer abc", "Bearer abc", true},
      {"", "", true},
      {"Bearer abd", "Bearer abc", false},
      {"Bearer ab", "Bearer abc", false},
      {"Bearer abcd", "Bearer abc", false},
      {"Bearer abc ", "Bearer abc", false},
      {"bearer abc", "Bearer abc", false},
      {"", "x", false},
      {"x", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("ab\0", 3), "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.presented, c.expected), c.equal)
        << '"' << c.presented << "\" vs \"" << c.expected << '"';
  }
}

// LF, CRLF and a lone CR each end a line, so the third case yields four data lines. Absent fields
// are left out, but empty data still gets its line.
TEST(FormatSseEvent, WritesFieldsInOrderAndOneDataLinePerLine) {
  EXPECT_EQ(format_sse_event({"run_event", "12", "{\"a\":1}"}),
            "event: run_event\nid: 12\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(format_sse_event({std::nullopt, std::nullopt, "[DONE]"}), "data: [DONE]\n\n");
  EXPECT_EQ(format_sse_event({"error", std::nullopt, "a\nb\r\nc\rd"}),
            "event: error\ndata: a\ndata: b\ndata: c\ndata: d\n\n");
  EXPECT_EQ(format_sse_event({std::nullopt, std::nullopt, ""}), "data: \n\n");
}

}  // namespace
}  // namespace kelvane::http_server
