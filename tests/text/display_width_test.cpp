#include "text/display_width.hpp"

#include <gtest/gtest.h>

#include <string>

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

// Widths as the cell buffer places the clusters: an emoji ZWJ sequence is
// as wide as its first pictograph, a ZWJ elsewhere joins nothing.
TEST(DisplayWidth, CountsAnEmojiSequenceAsItsFirstPictograph) {
  const std::string zwj = "\xE2\x80\x8D";
  const std::string woman = "\xF0\x9F\x91\xA9";
  const std::string girl = "\xF0\x9F\x91\xA7";
  const std::string boy = "\xF0\x9F\x91\xA6";
  const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";  // with its variation selector
  const std::string fire = "\xF0\x9F\x94\xA5";
  std::string chain = woman;
  for (int i = 0; i < 9; ++i) chain += zwj + woman;
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"a family of four", woman + zwj + woman + zwj + girl + zwj + boy, 2},
      {"a skin tone, then a joined pictograph", woman + "\xF0\x9F\x8F\xBD" + zwj + "\xF0\x9F\x92\xBB", 4},
      {"a heart on fire", heart + zwj + fire, static_cast<std::size_t>(char_width(U'\u2764'))},
      {"a ZWJ between letters", "a" + zwj + "b", 2},
      {"a ZWJ at the end", woman + zwj, 2},
      {"two ZWJs join nothing", woman + zwj + zwj + woman, 4},
      {"a letter after a ZWJ", woman + zwj + "x", 3},
      // Five pictographs fill a cluster of 32 bytes; the sixth starts one.
      {"ten joined", chain, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.name;
  EXPECT_TRUE(is_extended_pictographic(U'\U0001F469'));
  EXPECT_TRUE(is_extended_pictographic(U'\u00A9'));
  EXPECT_FALSE(is_extended_pictographic(U'\U0001F3FD'));  // a skin tone is a modifier
  EXPECT_FALSE(is_extended_pictographic(U'a'));
  EXPECT_FALSE(is_extended_pictographic(U'\U0001F1FA'));  // half of a flag
}

// Cut at the positions `next_cluster` gives, a text adds up to its whole
// width; `tail_within` keeps the longest end that fits.
TEST(DisplayWidth, ClustersAddUpAndTheTailFits) {
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string wide = "\xE4\xB8\xAD";
  const std::string texts[] = {
      "",
      "abc",
      "\xCC\x81"
      "a",
      "e\xCC\x81x",
      family + "x" + family,
      wide + "a" + wide,
      "a\xE2\x80\x8D"
      "b",
      "\xFF"
      "z",
  };
  for (const std::string& t : texts) {
    std::size_t sum = 0;
    for (std::size_t pos = 0; pos < t.size();) {
      const std::size_t start = pos;
      const std::size_t width = next_cluster(t, pos);
      ASSERT_GT(pos, start) << t;
      EXPECT_EQ(display_width(t.substr(start, pos - start)), width) << t;
      sum += width;
    }
    EXPECT_EQ(sum, display_width(t)) << t;
  }
  struct Tail {
    std::string text;
    std::size_t columns;
    std::size_t start;
    std::size_t width;
  };
  const Tail tails[] = {
      {"abcdef", 10, 0, 6},
      {"abcdef", 4, 2, 4},
      {"abcdef", 0, 6, 0},
      {wide + wide + wide, 5, 3, 4},  // not half a wide character
      {"a" + family + "b", 3, 1, 3},
      {"a" + family + "b", 2, family.size() + 1, 1},
      {"e\xCC\x81"
       "bc",
       2, 3, 2},  // the mark goes with its letter
  };
  for (const Tail& t : tails) {
    const TextTail tail = tail_within(t.text, t.columns);
    EXPECT_EQ(tail.start, t.start) << t.text << " in " << t.columns;
    EXPECT_EQ(tail.width, t.width) << t.text << " in " << t.columns;
  }
}

}  // namespace
}  // namespace kelvane::text
