#include "text/display_width.hpp"

#include <gtest/gtest.h>

namespace kelvane::text {
namespace {

TEST(DisplayWidth, CountsColumnsByCharacterClass) {
  struct Case {
    const char* name;
    char32_t c;
    int width;
  };
  const Case cases[] = {
      {"printable ASCII", U'a', 1},
      {"blank", U' ', 1},
      {"NUL", 0x00, 0},
      {"ESC", 0x1B, 0},
      {"DEL", 0x7F, 0},
      {"C1 CSI", 0x9B, 0},
      {"Latin letter", U'\u00E9', 1},
      {"ambiguous (Greek alpha)", U'\u03B1', 1},
      {"combining acute", U'\u0301', 0},
      {"zero width space", U'\u200B', 0},
      {"CJK ideograph", U'\u4E2D', 2},
      {"Hangul syllable", U'\uAC00', 2},
      {"fullwidth A", U'\uFF21', 2},
      {"ideographic space", U'\u3000', 2},
      {"emoji", U'\U0001F600', 2},
      {"box drawing", U'\u2500', 1},
      {"replacement character", U'\uFFFD', 1},
  };
  for (const auto& c : cases) EXPECT_EQ(char_width(c.c), c.width) << c.name;
}

TEST(DisplayWidth, AddsUpAString) {
  EXPECT_EQ(display_width(""), 0u);
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("e\xCC\x81"), 1u);                  // e + combining acute
  EXPECT_EQ(display_width("\xE4\xB8\xAD\xE6\x96\x87!"), 5u);  // two ideographs and "!"
  EXPECT_EQ(display_width("a\x1b[2Jb"), 5u);                  // ESC takes no column
  EXPECT_EQ(display_width("\xFF"), 1u);                       // invalid: one U+FFFD
}

}  // namespace
}  // namespace kelvane::text
