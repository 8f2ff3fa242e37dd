/*
 * Checks the escaping of text for debug output, which is appended to a string and leaves bytes
 * outside ASCII as they are, even invalid ones.
 */
#include "text/debug_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane::text {
namespace {

TEST(DebugEscape, EscapesQuotesBackslashesAndAsciiControlsOnly) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "abc def=1", "abc def=1"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"named controls", "\n\r\t", R"(\n\r\t)"},
      {"nul", "a\0b"sv, R"(a\0b)"},
      {"other controls", "\x01\x1b\x1f", R"(\u{1}\u{1b}\u{1f})"},
      {"delete", "\x7f", R"(\u{7f})"},
      {"utf-8 and single quote kept", "é'€", "é'€"},
      {"invalid utf-8 copied", "\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with "<" shows that existing text is kept.
    std::string out = "<";
    append_debug_escaped(out, c.in);
    EXPECT_EQ(out, "<" + std::string(c.out));
  }
}

}  // namespace
}  // namespace kelvane::text
