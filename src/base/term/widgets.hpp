#pragma once
// The few widgets a full-screen view is built from, each drawn into a cell
// buffer within a rectangle: a bordered box with a title and a footer,
// paragraphs (cut or word-wrapped, scrolled vertically), a list with a
// highlighted selection, and a tab strip. Clearing an area is
// `Buffer::clear`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.hpp"
#include "term/style.hpp"

namespace kelvane::term {

/// A box with a line border: "┌┐└┘│─". Its style fills the whole area;
/// the border style is laid over the border cells; the title (top border)
/// and footer (bottom border) start after the corner, are cut at the inner
/// width, and lie over the border's style.
struct Block {
  std::optional<Line> title;
  std::optional<Line> footer;
  Style style;
  Style border_style;

  void render(Buffer& buffer, const Rect& area) const;
  /// The area inside the border.
  static Rect inner(const Rect& area);
};

/// The rows `line` takes when word-wrapped at `width` columns: breaks fall
/// after white space, a word longer than a row is broken between
/// characters. White space at the start of the line (indentation) is kept;
/// white space that does not fit at the end of a row is the break and is
/// dropped. An empty line is one empty row; a zero width gives no rows.
std::vector<Line> wrap_line(const Line& line, std::uint16_t width);

/// The rows of a text that grows at its end (a reply as it streams in),
/// each of its lines word-wrapped as by `wrap_line` in one style. The lines
/// are split at line feeds, a carriage return before one dropped, a final
/// line feed starting no further line (the empty text is one empty line).
/// The rows that what is appended cannot change are kept from call to call,
/// so a call costs what was appended and the last rows, not the whole text;
/// any other text, style or width starts afresh.
class GrowingWrap {
 public:
  const std::vector<Line>& rows(std::string_view text, const Style& style, std::uint16_t width);

 private:
  std::string kept_text_;  // what the kept rows were wrapped from
  std::size_t kept_rows_ = 0;
  Style style_;
  std::uint16_t width_ = 0;
  std::vector<Line> rows_;  // the kept rows, then the rest's
};

/// Lines of text over a base style, cut at the right edge or word-wrapped,
/// shown from row `scroll` on (an offset past the end shows nothing).
struct Paragraph {
  std::vector<Line> lines;
  Style style;
  bool wrap = false;
  std::uint16_t scroll = 0;
  /// Shows the last rows instead, `scroll` aside, when the text is taller
  /// than the area: the view of a text that is still growing. Only the rows
  /// that show are wrapped.
  bool show_end = false;

  void render(Buffer& buffer, const Rect& area) const;
};

/// How many rows `lines` take in an area `width` columns wide, as a
/// paragraph draws them: each line one row when not wrapped.
std::size_t row_count(const std::vector<Line>& lines, std::uint16_t width, bool wrap);

/// One entry of a list: one or more lines.
struct ListItem {
  std::vector<Line> lines;
};

/// Items over a base style. While an item is selected, every row is
/// indented by the width of the highlight symbol, which stands on the first
/// row of the selected item; the selected item's rows take the highlight
/// style over their full width. The view starts at the first item and
/// moves down just enough to show the whole selected item.
struct List {
  std::vector<ListItem> items;
  Style style;
  Style highlight_style;
  std::string highlight_symbol = ">> ";
  std::optional<std::size_t> selected;

  void render(Buffer& buffer, const Rect& area) const;
};

/// Titles on one row, each with a blank on either side, divided by "│";
/// the selected title takes the highlight style.
struct Tabs {
  std::vector<Line> titles;
  Style style;
  Style highlight_style;
  std::size_t selected = 0;

  void render(Buffer& buffer, const Rect& area) const;
};

}  // namespace kelvane::term
