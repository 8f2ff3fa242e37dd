/*
 * Checks that control characters are each replaced by U+FFFD, whether they come as single bytes or
 * as two-byte C1 characters, while tab, line feed and other valid text pass through unchanged.
 */
#include "text/control_characters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane::text {
namespace {

TEST(ControlCharacters, ControlsBecomeTheReplacementCharacterAndNothingElseChanges) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  using namespace std::string_view_literals;
  // Some literals are split because a hex escape takes in every hex digit after it: "\x9b"
  // followed directly by "2J" would read the 2 as part of the escape. In the last case the two
  // bytes of the truncated character give one replacement and the escape gives its own.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text, tab and line feed kept", "a\tb\nc d", "a\tb\nc d"},
      {"clipboard write", "\x1b]52;c;ZXZpbA==\x07", "\xEF\xBF\xBD]52;c;ZXZpbA==\xEF\xBF\xBD"},
      {"screen clear", "x\x1b[2Jy", "x\xEF\xBF\xBD[2Jy"},
      {"nul and carriage return", "a\0b\r\n"sv,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\n"},
      {"first and last C0", "\x01\x1f", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"delete", "a\x7f", "a\xEF\xBF\xBD"},
      {"first and last C1 (U+0080, U+009F)", "\xC2\x80\xC2\x9F", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"CSI as one C1 character",
       "\xC2\x9B"
       "2J",
       "\xEF\xBF\xBD"
       "2J"},
      {"just past C1: U+00A0, U+00E9", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
      {"wide and astral characters kept", "\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"replacement character itself kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"stray CSI byte",
       "a\x9b"
       "2J",
       "a\xEF\xBF\xBD"
       "2J"},
      {"truncated character before an escape", "\xE4\xB8\x1b", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_control_characters(c.in), c.out);
  }
}

}  // namespace
}  // namespace kelvane::text
