#include "term/buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::term {
namespace {

constexpr const char* kWide = "\xE4\xB8\xAD";  // U+4E2D, two columns
constexpr const char* kReplacement = "\xEF\xBF\xBD";

std::vector<std::string> buffer_rows(const Buffer& b) {
  std::vector<std::string> rows;
  for (std::uint16_t y = 0; y < b.size().height; ++y) rows.push_back(b.row_text(y));
  return rows;
}

TEST(CellBuffer, WritesWithinTheRowAndTheGivenWidth) {
  Buffer b(Size{6, 2});
  EXPECT_EQ(b.set_string(1, 0, "abcdefgh", {}), 6);
  EXPECT_EQ(b.set_string(1, 1, "abcdefgh", {}, 3), 4);
  EXPECT_EQ(b.set_string(0, 2, "below", {}), 0);
  EXPECT_EQ(b.set_string(9, 0, "right", {}), 9);
  EXPECT_EQ(buffer_rows(b), (std::vector<std::string>{" abcde", " abc  "}));
}

TEST(CellBuffer, WideCharactersTakeTwoCellsAndNeverHalfAtTheEdge) {
  Buffer b(Size{5, 2});
  EXPECT_EQ(b.set_string(0, 0, std::string("a") + kWide + kWide, {}), 5);
  EXPECT_FALSE(b.at(1, 0).is_continuation());
  EXPECT_TRUE(b.at(2, 0).is_continuation());
  EXPECT_TRUE(b.at(4, 0).is_continuation());
  // Only one column left for a wide character: it is left out, and so is
  // what follows it.
  EXPECT_EQ(b.set_string(0, 1, std::string("abc") + "d" + kWide + "x", {}), 4);
  EXPECT_EQ(b.row_text(1), "abcd ");
  EXPECT_FALSE(b.at(4, 1).is_continuation());
  EXPECT_EQ(b.set_string(0, 1, std::string("a") + kWide, {}, 2), 1);
}

TEST(CellBuffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Buffer b(Size{6, 1});
  b.set_string(0, 0, std::string(kWide) + kWide + kWide, {});
  b.set_string(1, 0, "x", {});  // over the right half of the first
  b.set_string(2, 0, "y", {});  // over the left half of the second
  EXPECT_EQ(b.row_text(0), " xy " + std::string(kWide));
  for (std::uint16_t x = 0; x < 4; ++x) EXPECT_FALSE(b.at(x, 0).is_continuation()) << x;
  b.clear(Rect{5, 0, 1, 1});  // right half of the third
  EXPECT_EQ(b.row_text(0), " xy   ");
}

TEST(CellBuffer, CombiningCharactersJoinThePreviousCell) {
  Buffer b(Size{4, 1});
  // e + acute, wide + combining ring, then a mark with nothing before it
  // in this write (dropped).
  EXPECT_EQ(b.set_string(0, 0, std::string("e\xCC\x81") + kWide + "\xCC\x8A", {}), 3);
  EXPECT_EQ(b.at(0, 0).symbol, "e\xCC\x81");
  EXPECT_EQ(b.at(1, 0).symbol, std::string(kWide) + "\xCC\x8A");
  EXPECT_EQ(b.set_string(3, 0, "\xCC\x81", {}), 3);
  EXPECT_EQ(b.at(3, 0).symbol, " ");
  // A pile of marks stays bounded.
  std::string pile = "a";
  for (int i = 0; i < 1000; ++i) pile += "\xCC\x81";
  b.set_string(3, 0, pile, {});
  EXPECT_LE(b.at(3, 0).symbol.size(), 40u);
}

// An emoji ZWJ sequence is one cell as wide as its first pictograph; a ZWJ
// that joins no pictograph to another is left out, so that no cell ends
// with one (a terminal would join whatever it draws next to that cell).
TEST(CellBuffer, AZwjJoinsPictographsIntoOneCellAndEndsNone) {
  const std::string zwj = "\xE2\x80\x8D";
  const std::string woman = "\xF0\x9F\x91\xA9";
  const std::string girl = "\xF0\x9F\x91\xA7";
  const std::string boy = "\xF0\x9F\x91\xA6";
  const std::string tone = "\xF0\x9F\x8F\xBD";
  const std::string laptop = "\xF0\x9F\x92\xBB";
  const std::string family = woman + zwj + woman + zwj + girl + zwj + boy;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> cells;  // "" for the right half of a wide cell
  };
  const Case cases[] = {
      {"a family", "a" + family + "b", {"a", family, "", "b", " ", " ", " "}},
      {"a skin tone, then a joined pictograph",
       woman + tone + zwj + laptop + "x",
       {woman, "", tone + zwj + laptop, "", "x", " ", " "}},
      {"a ZWJ between letters", "a" + zwj + "b", {"a", "b", " ", " ", " ", " ", " "}},
      {"a ZWJ at the end", woman + zwj, {woman, "", " ", " ", " ", " ", " "}},
      {"a ZWJ before a letter", woman + zwj + "c", {woman, "", "c", " ", " ", " ", " "}},
      {"two ZWJs", woman + zwj + zwj + girl, {woman, "", girl, "", " ", " ", " "}},
      {"a joiner in Devanagari",
       "\xE0\xA4\x95\xE0\xA5\x8D" + zwj + "\xE0\xA4\xB7",
       {"\xE0\xA4\x95\xE0\xA5\x8D", "\xE0\xA4\xB7", " ", " ", " ", " ", " "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b(Size{7, 1});
    b.set_string(0, 0, c.text, {});
    std::vector<std::string> cells;
    for (std::uint16_t x = 0; x < 7; ++x) {
      cells.push_back(b.at(x, 0).symbol);
      EXPECT_FALSE(cells.back().ends_with(zwj)) << x;
    }
    EXPECT_EQ(cells, c.cells);
  }
  // However long the sequence, a cell stays bounded and ends in no ZWJ.
  std::string chain = woman;
  for (int i = 0; i < 20; ++i) chain += zwj + woman;
  Buffer b(Size{40, 1});
  b.set_string(0, 0, chain, {});
  for (std::uint16_t x = 0; x < 40; ++x) {
    EXPECT_LE(b.at(x, 0).symbol.size(), 32u);
    EXPECT_FALSE(b.at(x, 0).symbol.ends_with(zwj)) << x;
  }
}

TEST(CellBuffer, ControlCharactersNeverReachACell) {
  Buffer b(Size{12, 1});
  b.set_string(0, 0, "a\x1b[2J\tb\nc\x7f\xC2\x9B\xFF", {});
  EXPECT_EQ(b.row_text(0),
            std::string("a") + kReplacement + "[2J b c" + kReplacement + kReplacement + kReplacement);
  for (std::uint16_t x = 0; x < 12; ++x) {
    for (const char c : b.at(x, 0).symbol) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "cell " << x;
    }
  }
}

TEST(CellBuffer, StylesPatchWhatLiesUnder) {
  const Color red = Color::rgb(200, 0, 0);
  const Color blue = Color::rgb(0, 0, 200);
  Buffer b(Size{4, 1});
  b.set_style(b.area(), Style{}.background(blue).with(kBold));
  b.set_string(1, 0, "ab", Style{}.foreground(red).with(kDim));
  b.set_style(Rect{2, 0, 5, 1}, Style{}.without(kBold));
  EXPECT_EQ(b.at(0, 0), (Cell{" ", Color{}, blue, kBold}));
  EXPECT_EQ(b.at(1, 0), (Cell{"a", red, blue, kBold | kDim}));
  EXPECT_EQ(b.at(2, 0), (Cell{"b", red, blue, kDim}));
  EXPECT_EQ(b.at(3, 0), (Cell{" ", Color{}, blue, 0}));
  b.clear(Rect{1, 0, 2, 1});
  EXPECT_EQ(b.at(1, 0), Cell{});
  EXPECT_EQ(b.at(3, 0).bg, blue);
}

TEST(CellBuffer, LinesAreCutAtTheirWidth) {
  const Color green = Color::rgb(0, 150, 0);
  const Line line = {{"ab", {}}, {"cd", Style{}.foreground(green)}, {"ef", {}}};
  Buffer c(Size{8, 1});
  EXPECT_EQ(c.set_line(1, 0, line, 4), 5);
  EXPECT_EQ(c.row_text(0), " abcd   ");
  EXPECT_EQ(c.at(3, 0).fg, green);
  EXPECT_EQ(c.at(2, 0).fg, Color{});
}

TEST(CellBuffer, RectIntersection) {
  EXPECT_EQ((Rect{0, 0, 10, 5}.intersection(Rect{8, 3, 10, 10})), (Rect{8, 3, 2, 2}));
  EXPECT_TRUE((Rect{0, 0, 4, 4}.intersection(Rect{4, 0, 2, 2})).empty());
  EXPECT_EQ((Rect{65530, 0, 65535, 1}.intersection(Rect{0, 0, 65535, 1})), (Rect{65530, 0, 5, 1}));
}

}  // namespace
}  // namespace kelvane::term
