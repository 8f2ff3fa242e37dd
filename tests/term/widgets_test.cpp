/*
 * Renders the terminal widgets into small cell buffers and compares the rows read back as text,
 * and the colours and attributes of chosen cells, with expected values. Wrapping is checked one
 * level lower, on the spans that wrap_line returns, and the growing wrap is compared with a
 * reference that splits and wraps the same text afresh. Tests that draw again into one buffer
 * reset it first, so nothing of the earlier drawing is read back as part of the new one.
 */
#include "term/widgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::term {
namespace {

const Color kAccent = Color::rgb(255, 180, 0);
const Color kPanel = Color::rgb(20, 20, 30);

// An empty text still gives one span, so the line holds an empty span rather than no span.
Line plain(std::string text) { return Line{Span{std::move(text), {}}}; }

// Rows come back at the full width of the buffer, so expected strings carry their trailing blanks:
// "second" in 8 columns reads "second  ".
std::vector<std::string> widget_rows(const Buffer& b) {
  std::vector<std::string> rows;
  for (std::uint16_t y = 0; y < b.size().height; ++y) rows.push_back(b.row_text(y));
  return rows;
}

// The text of each wrapped row.
std::vector<std::string> wrapped_texts(const std::string& text, std::uint16_t width) {
  std::vector<std::string> out;
  // Joining the spans of a row makes the comparison independent of how wrapping divides a row into
  // spans.
  for (const Line& row : wrap_line(plain(text), width)) {
    std::string s;
    for (const Span& span : row) s += span.text;
    out.push_back(s);
  }
  return out;
}

TEST(Widgets, BlockDrawsBorderTitleAndFooterInTheirStyles) {
  Buffer b(Size{12, 4});
  Block block;
  block.title = Line{Span{"Events", Style{}.with(kBold)}};
  block.footer = plain("Up/Down scroll");
  block.style = Style{}.background(kPanel);
  block.border_style = Style{}.foreground(kAccent);
  block.render(b, b.area());
  // The corners take 2 of the 12 columns. "Events" fills 6 of the other 10 and the border goes on
  // after it, while the 14 columns of the footer are cut to "Up/Down sc".
  EXPECT_EQ(widget_rows(b),
            (std::vector<std::string>{"┌Events────┐", "│          │", "│          │", "└Up/Down sc┘"}));
  EXPECT_EQ(b.at(1, 0), (Cell{"E", kAccent, kPanel, kBold}));  // title over the border's style
  EXPECT_EQ(b.at(5, 1), (Cell{" ", Color{}, kPanel, 0}));      // inside: the block style only
  EXPECT_EQ(Block::inner(Rect{2, 3, 12, 4}), (Rect{3, 4, 10, 2}));
  // An area too small for a border gives an empty inside: the size stops at 0 though the origin
  // still moves by one.
  EXPECT_EQ(Block::inner(Rect{0, 0, 1, 1}), (Rect{1, 1, 0, 0}));
}

TEST(Widgets, WrapsAtWhiteSpaceAndBreaksLongWords) {
  struct Case {
    const char* name;
    std::string text;
    std::uint16_t width;
    std::vector<std::string> rows;
  };
  // A blank before a break stays while it fits: "one two " takes 8 of 9 columns, and "three" would
  // need 13. In "ab   cd" at width 3 the first blank fills the row and the other two are dropped
  // instead of opening the next. Two wide characters take 4 of 5 columns, and the fifth is left
  // unused.
  const Case cases[] = {
      {"fits", "one two", 10, {"one two"}},
      {"word moves to the next row", "one two three", 9, {"one two ", "three"}},
      {"leading white space kept", "  indented text", 10, {"  indented", "text"}},
      {"long word broken", "abcdefghij xy", 4, {"abcd", "efgh", "ij ", "xy"}},
      {"empty line is one empty row", "", 5, {""}},
      {"wide characters never split",
       "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD",
       5,
       {"\xE4\xB8\xAD\xE4\xB8\xAD", "\xE4\xB8\xAD"}},
      {"tab shows as a blank", "a\tb", 3, {"a b"}},
      {"the white space at a break goes with it", "ab   cd", 3, {"ab ", "cd"}},
      {"no empty row for white space at the end", "abc  ", 3, {"abc"}},
      // A family joined with ZWJ is one cluster two wide, never split.
      {"an emoji sequence is one wide character",
       "ab\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
       "cd",
       4,
       {"ab\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapped_texts(c.text, c.width), c.rows) << c.name;
  // Width 0 gives no rows at all, whereas an empty line at a real width gives one empty row.
  EXPECT_TRUE(wrap_line(plain("x"), 0).empty());
}

// The rows of `text` split and wrapped whole, as a paragraph of its lines
// draws them.
std::vector<Line> whole_rows(std::string_view text, const Style& style, std::uint16_t width) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  // The loop stops once nothing is left, so a line feed at the end opens no further line: "a\n" is
  // one line, and "\n" is one empty line.
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A carriage return goes only together with its line feed. In a growing text it therefore
    // counts as text while it is the last byte shown, and drops out when the line feed arrives.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // An empty text counts as one empty line, so it still gives a row.
  if (lines.empty()) lines.emplace_back();
  std::vector<Line> rows;
  for (const std::string& line : lines) {
    for (Line& row : wrap_line(Line{Span{line, style}}, width)) rows.push_back(std::move(row));
  }
  return rows;
}

// A text fed to the growing wrap piece by piece, as a reply streams in,
// gives after every piece exactly the rows the whole text wrapped afresh
// gives: at cuts inside words, inside white space, between the bytes of a
// wide character and of a joined cluster, and across line feeds.
TEST(Widgets, AGrowingTextWrapsAsTheWholeTextDoes) {
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster, two wide
  const std::string wide = "\xE4\xB8\xAD";                                    // one character, two wide
  const std::string accent = "e\xCC\x81";                                     // e and a combining mark
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                // two regional indicators
  const std::string texts[] = {
      "the cache keeps each entry until its time runs out and then drops it from memory so a later read "
      "misses",
      "short words then averyveryverylongwordthatneverends and more after it",
      "ab   cd    ef     gh  ij   kl",
      "  indented start, then words   with   runs of spaces at the cuts   ",
      wide + wide + " " + wide + wide + wide + " a" + wide + "b " + wide,
      "x" + family + "y " + family + family + " z" + family + accent + accent + " " + flag + flag + "q",
      "w " + accent + accent + accent + accent + " v" + wide + " " + flag,
      "first line\nsecond line that wraps a few times over\r\n\nfourth\r",
      "tab\tseparated\twords and a word that is longer than any row here",
      "",
      "\n",
      "ends with a line feed\n",
  };
  const Style style = Style{}.foreground(kAccent);
  for (const std::string& text : texts) {
    // Width 1 is narrower than a wide character, so it also covers text that cannot fit its row.
    for (const std::uint16_t width : {1, 2, 3, 4, 5, 7, 10, 16}) {
      for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        // A new object for each text, width and step, so rows can be reused only within one
        // growing text.
        GrowingWrap growing;
        // The end is clamped to the size, so the last comparison is of the full text: 20 bytes in
        // steps of 7 are shown up to 0, 7, 14 and 20. The exit test comes after the comparison, so
        // an empty text is compared once too.
        for (std::size_t end = 0;; end = std::min(text.size(), end + step)) {
          // Each call gets the whole text so far, not just the new piece.
          const std::string_view shown = std::string_view(text).substr(0, end);
          EXPECT_EQ(growing.rows(shown, style, width), whole_rows(shown, style, width))
              << "text \"" << text << "\" cut at " << end << ", width " << width << ", step " << step;
          if (end == text.size()) break;
        }
      }
    }
  }
}

// Any other text, style or width starts afresh instead of reusing rows.
TEST(Widgets, AGrowingWrapStartsAfreshForAnotherTextOrWidth) {
  // One object serves all the calls below, so rows kept from an earlier call would show up as a
  // mismatch in a later one.
  GrowingWrap growing;
  const std::string text = "one two three four five six seven eight nine ten";
  (void)growing.rows(text, {}, 6);
  EXPECT_EQ(growing.rows("other words entirely here", {}, 6), whole_rows("other words entirely here", {}, 6));
  EXPECT_EQ(growing.rows(text, {}, 6), whole_rows(text, {}, 6));
  EXPECT_EQ(growing.rows(text, {}, 9), whole_rows(text, {}, 9));
  const Style bold = Style{}.with(kBold);
  EXPECT_EQ(growing.rows(text, bold, 9), whole_rows(text, bold, 9));
  // The same text made shorter, ending inside "five": a prefix of the previous text must not bring
  // back its later rows.
  EXPECT_EQ(growing.rows(text.substr(0, 20), bold, 9), whole_rows(text.substr(0, 20), bold, 9));
  EXPECT_TRUE(growing.rows(text, bold, 0).empty());
}

TEST(Widgets, WrappingKeepsEachSpansStyle) {
  const Line line = {Span{"red ", Style{}.foreground(kAccent)}, Span{"plain words", {}}};
  const auto rows = wrap_line(line, 9);
  // "red " and "plain" fill the 9 columns exactly, so the blank after "plain" falls at the break
  // and is dropped. The size checks are assertions because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][0].text, "red ");
  EXPECT_EQ(rows[0][0].style.fg, kAccent);
  EXPECT_EQ(rows[0][1].text, "plain");
  EXPECT_EQ(rows[1][0].text, "words");
}

TEST(Widgets, ParagraphCutsOrWrapsAndScrolls) {
  Paragraph p;
  p.lines = {plain("first line here"), plain("second")};
  Buffer b(Size{8, 3});
  p.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{"first li", "second  ", "        "}));

  // "first line" needs 10 columns and "line here" 9, so at width 8 the first line takes three rows
  // and "second" falls below the box.
  p.wrap = true;
  b.reset(Size{8, 3});
  p.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{"first   ", "line    ", "here    "}));

  // Scrolling counts wrapped rows, not lines: skipping 2 leaves "here", the third row of the first
  // line, at the top.
  p.scroll = 2;
  b.reset(Size{8, 3});
  p.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{"here    ", "second  ", "        "}));

  p.scroll = 16383;  // past the end: an empty box
  b.reset(Size{8, 3});
  p.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{"        ", "        ", "        "}));
}

TEST(Widgets, ParagraphShowingItsEndKeepsTheLastRowsInView) {
  Paragraph p;
  p.lines = {plain("first line here"), plain("second"), plain("third")};
  p.wrap = true;
  // The lines wrap to 3 + 1 + 1 = 5 rows and the area holds 3, so the first 2 are passed over.
  p.show_end = true;
  p.scroll = 1;  // not read while the end is shown
  Buffer b(Size{8, 3});
  p.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{"here    ", "second  ", "third   "}));
  EXPECT_EQ(row_count(p.lines, 8, true), 5u);
  EXPECT_EQ(row_count(p.lines, 8, false), 3u);

  // A text shorter than the area starts at the top, as without it.
  p.lines = {plain("one"), plain("two")};
  b.reset(Size{8, 3});
  p.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{"one     ", "two     ", "        "}));

  // Without wrapping each line is one row, so the last two of four lines are shown, cut at 8
  // columns.
  p.wrap = false;
  p.lines = {plain("a"), plain("b"), plain("c"), plain("d long line")};
  b.reset(Size{8, 2});
  p.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{"c       ", "d long l"}));
}

TEST(Widgets, ListShowsTheSelectionWithSymbolAndHighlight) {
  List list;
  list.items = {ListItem{{plain("one")}}, ListItem{{plain("two"), plain("more")}},
                ListItem{{plain("three")}}};
  list.highlight_style = Style{}.background(kAccent);
  Buffer b(Size{9, 4});
  list.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{"one      ", "two      ", "more     ", "three    "}));

  // A selection indents every row by the three columns of ">> ". The symbol stands only on the
  // first row of the selected item, and the other rows get blanks.
  list.selected = 1;
  b.reset(Size{9, 4});
  list.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{"   one   ", ">> two   ", "   more  ", "   three "}));
  EXPECT_EQ(b.at(8, 2).bg, kAccent);  // the whole width of every row of the item
  EXPECT_EQ(b.at(0, 1).bg, kAccent);
  EXPECT_EQ(b.at(8, 3).bg, Color{});

  // The view moves by whole items, just enough to show the selected one.
  list.selected = 2;
  b.reset(Size{9, 3});
  list.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{"   two   ", "   more  ", ">> three "}));
  // Items "two" and "three" need 3 rows and only 2 are there, so "two" leaves the view whole and
  // the last row stays blank instead of showing "more".
  b.reset(Size{9, 2});
  list.render(b, b.area());
  EXPECT_EQ(widget_rows(b), (std::vector<std::string>{">> three ", "         "}));
}

TEST(Widgets, TabsPadDivideAndHighlight) {
  Tabs tabs;
  tabs.titles = {plain("Status"), plain("Selection"), plain("Diff")};
  tabs.selected = 1;
  tabs.highlight_style = Style{}.foreground(kAccent).with(kBold);
  Buffer b(Size{30, 1});
  tabs.render(b, b.area());
  // Each title has a blank on both sides: " Status " fills columns 0 to 7, the divider is at 8,
  // padding at 9 and "Selection" starts at 10.
  EXPECT_EQ(b.row_text(0), " Status │ Selection │ Diff    ");
  EXPECT_EQ(b.at(10, 0).fg, kAccent);  // "S" of Selection
  EXPECT_EQ(b.at(9, 0).fg, Color{});   // its padding
  EXPECT_EQ(b.at(1, 0).attrs, 0);
  Buffer narrow(Size{10, 1});
  tabs.render(narrow, narrow.area());
  // The row is cut at the right edge and does not move to show the selected tab, of which only the
  // padding fits.
  EXPECT_EQ(narrow.row_text(0), " Status │ ");
}

}  // namespace
}  // namespace kelvane::term
