#pragma once
// The cell buffer a frame is drawn into: one cell per screen column and
// row, each holding the character shown there and its colours and
// attributes. A wide character takes its cell and the one to its right (a
// continuation cell, empty symbol); combining characters, and the
// pictographs that a ZWJ joins into one emoji, join the cell of the
// character before them (text/display_width.hpp): no cell ends with a
// ZWJ, which would make the terminal join to it whatever it writes next.
// Control characters never reach a cell: text
// from the model, the tools or a service could otherwise drive the
// terminal (clear the screen, write the clipboard).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.hpp"

namespace kelvane::term {

/// What a character of drawn text shows as: tab and line feed as a blank,
/// other control characters as U+FFFD, anything else as itself.
char32_t shown_char(char32_t c);

struct Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(Size, Size) = default;
};

struct Position {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(Position, Position) = default;
};

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  /// One past the last column and row (computed wide: no wrap at 65535).
  int right() const { return int{x} + width; }
  int bottom() const { return int{y} + height; }
  bool empty() const { return width == 0 || height == 0; }
  /// The part of this rectangle inside `other` (empty when apart).
  Rect intersection(const Rect& other) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Cell {
  /// One character with the zero-width characters attached to it; empty
  /// for the right half of a wide character.
  std::string symbol = " ";
  Color fg;
  Color bg;
  std::uint8_t attrs = 0;

  bool is_continuation() const { return symbol.empty(); }
  /// Lays `style` over the cell's colours and attributes.
  void patch(const Style& style);
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Size size);

  Size size() const { return size_; }
  Rect area() const { return Rect{0, 0, size_.width, size_.height}; }
  /// REQUIRES: x < width, y < height.
  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

  /// Every cell blank in the default style, at `size`.
  void reset(Size size);
  /// Every cell of `area` blank in the default style.
  void clear(const Rect& area);
  /// Lays `style` over every cell of `area`.
  void set_style(const Rect& area, const Style& style);
  /// Moves rows `top` to `bottom` - 1 up by `count` rows, as a terminal
  /// scrolls a region of whole rows: the top `count` rows of the region go,
  /// its bottom `count` rows become blank in the default style.
  /// REQUIRES: top < bottom <= height.
  void scroll_up(std::uint16_t top, std::uint16_t bottom, std::uint16_t count);

  /// Writes `text` on row `y` from column `x`, within `max_width` columns
  /// and the buffer, laying `style` over the cells it writes. Returns the
  /// column after the last one written. Tab and line feed become one
  /// blank each; other control characters and invalid UTF-8 show as
  /// U+FFFD. A wide character that does not fit whole is left out, and
  /// the writing stops there.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                           std::uint16_t max_width = UINT16_MAX);
  /// The spans of `line` one after another, as `set_string` writes them.
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, std::span<const Span> line,
                         std::uint16_t max_width = UINT16_MAX);

  /// The symbols of row `y` joined (continuation cells add nothing): what
  /// the row reads as.
  std::string row_text(std::uint16_t y) const;

  friend bool operator==(const Buffer&, const Buffer&) = default;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const { return std::size_t{y} * size_.width + x; }
  // Puts a character of `width` columns at (x, y), first blanking the
  // other half of any wide character it overwrites a half of.
  Cell& put(std::uint16_t x, std::uint16_t y, int width);

  Size size_;
  std::vector<Cell> cells_;
};

}  // namespace kelvane::term
