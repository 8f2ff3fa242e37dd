/*
 * Draws styled text into a grid of cells stored row by row, keeping wide characters whole. Text
 * goes from `set_line` through `set_string`, which decodes it, replaces control characters, groups
 * it into clusters and claims cells through `put`. `put` blanks the orphaned half of a wide
 * character that is partly overwritten, and `clear` relies on it at its edges. Rectangles are
 * clipped to the buffer before use, whereas `scroll_up` and `row_text` trust their row arguments.
 */
#include "term/buffer.hpp"

#include <algorithm>

#include "text/display_width.hpp"
#include "text/unicode.hpp"

namespace kelvane::term {

char32_t shown_char(char32_t c) {
  if (c == '\t' || c == '\n') return ' ';
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0xFFFD;
  return c;
}

Rect Rect::intersection(const Rect& other) const {
  const int left = std::max<int>(x, other.x);
  const int top = std::max<int>(y, other.y);
  const int r = std::min(right(), other.right());
  const int b = std::min(bottom(), other.bottom());
  // Tested before the narrowing casts, since a negative difference would wrap to a huge width.
  // Columns 0 to 1 against 5 to 7 give left 5 and r 2, hence an empty result; columns 2 to 6
  // against 4 to 13 give left 4, r 7 and width 3.
  if (r <= left || b <= top)
    return Rect{static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(top), 0, 0};
  return Rect{static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(top),
              static_cast<std::uint16_t>(r - left), static_cast<std::uint16_t>(b - top)};
}

void Cell::patch(const Style& style) {
  if (style.fg) fg = *style.fg;
  if (style.bg) bg = *style.bg;
  // Removal comes first, so an attribute both removed and added ends up set.
  attrs = static_cast<std::uint8_t>((attrs & ~style.remove) | style.add);
}

Buffer::Buffer(Size size) { reset(size); }

void Buffer::reset(Size size) {
  size_ = size;
  const std::size_t count = std::size_t{size.width} * size.height;
  // Compares the cell count, not the shape: going from 80x24 to 40x48 keeps the same 1920 cells
  // and only blanks them.
  if (cells_.size() != count) {
    cells_.assign(count, Cell{});
    return;
  }
  // Same size (every frame): blank in place, keeping the symbols' storage.
  for (Cell& cell : cells_) {
    cell.symbol.assign(1, ' ');
    cell.fg = Color{};
    cell.bg = Color{};
    cell.attrs = 0;
  }
}

void Buffer::clear(const Rect& area) {
  const Rect r = area.intersection(this->area());
  for (int y = r.y; y < r.bottom(); ++y) {
    // A wide character cut in half by the area's edge loses its other half.
    put(r.x, static_cast<std::uint16_t>(y), 1);
    // With a width of 1 the call above has already looked at both neighbours.
    if (r.width > 1) put(static_cast<std::uint16_t>(r.right() - 1), static_cast<std::uint16_t>(y), 1);
    std::fill_n(cells_.begin() + static_cast<std::ptrdiff_t>(index(r.x, static_cast<std::uint16_t>(y))),
                r.width, Cell{});
  }
}

void Buffer::scroll_up(std::uint16_t top, std::uint16_t bottom, std::uint16_t count) {
  const auto first = cells_.begin() + static_cast<std::ptrdiff_t>(index(0, top));
  const auto last = cells_.begin() + static_cast<std::ptrdiff_t>(std::size_t{bottom} * size_.width);
  // Capped at the region's height, so a larger count blanks all of it. With width 80, top 2,
  // bottom 10 and count 3, 240 cells go: rows 5 to 9 land on 2 to 6, and rows 7 to 9 are blanked.
  const std::size_t moved = std::min<std::size_t>(count, bottom - top) * size_.width;
  std::move(first + static_cast<std::ptrdiff_t>(moved), last, first);
  std::fill(last - static_cast<std::ptrdiff_t>(moved), last, Cell{});
}

void Buffer::set_style(const Rect& area, const Style& style) {
  const Rect r = area.intersection(this->area());
  for (int y = r.y; y < r.bottom(); ++y) {
    for (int x = r.x; x < r.right(); ++x)
      cells_[index(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y))].patch(style);
  }
}

Cell& Buffer::put(std::uint16_t x, std::uint16_t y, int width) {
  Cell& first = cells_[index(x, y)];
  // Writing on a right half orphans the left half before it; below, writing on a left half orphans
  // the continuation after it. With a wide character in columns 4 and 5, a narrow one put at 5
  // blanks 4, and one put at 4 blanks 5.
  if (first.is_continuation() && x > 0) cells_[index(x - 1, y)].symbol.assign(1, ' ');
  const int after = x + width;
  if (after < size_.width) {
    Cell& next = cells_[index(static_cast<std::uint16_t>(after), y)];
    if (next.is_continuation()) next.symbol.assign(1, ' ');
  }
  return first;
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                                 std::uint16_t max_width) {
  if (y >= size_.height || x >= size_.width) return x;
  const int end = std::min<int>(size_.width, int{x} + max_width);
  int col = x;
  // The cell that later joining characters attach to; while it is null, they are dropped.
  Cell* last = nullptr;
  text::ClusterSplitter clusters;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    char32_t c;
    if (byte >= 0x20 && byte < 0x7F) {
      c = byte;
      ++pos;
    } else {
      c = shown_char(text::decode_one(text, pos));
    }
    const int width = text::char_width(c);
    switch (clusters.next(c, width)) {
      case text::ClusterSplitter::Step::Skip:
        continue;
      case text::ClusterSplitter::Step::JoinAfterJoiner:
        if (last == nullptr) continue;
        // The joiner is stored only once the character it joins has arrived, so a trailing one
        // never ends up in a cell.
        text::append_utf8(last->symbol, text::kZeroWidthJoiner);
        [[fallthrough]];
      case text::ClusterSplitter::Step::Join:
        if (last != nullptr) text::append_utf8(last->symbol, c);
        continue;
      case text::ClusterSplitter::Step::Start:
        break;
    }
    // Leaves the loop, not just this character: at column 79 with end 80, a wide character ends
    // the writing.
    if (col + width > end) break;
    Cell& cell = put(static_cast<std::uint16_t>(col), y, width);
    if (c < 0x80) {
      cell.symbol.assign(1, static_cast<char>(c));
    } else {
      cell.symbol.clear();
      text::append_utf8(cell.symbol, c);
    }
    cell.patch(style);
    if (width == 2) {
      Cell& rest = cells_[index(static_cast<std::uint16_t>(col + 1), y)];
      // Copied whole so that both halves carry the same colours and attributes, then emptied to
      // mark it as a continuation.
      rest = cell;
      rest.symbol.clear();
    }
    last = &cell;
    col += width;
  }
  return static_cast<std::uint16_t>(col);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, std::span<const Span> line,
                               std::uint16_t max_width) {
  const int end = std::min<int>(size_.width, int{x} + max_width);
  std::uint16_t col = x;
  for (const Span& span : line) {
    if (col >= end) break;
    // The check above keeps `end - col` positive, so the cast cannot wrap.
    col = set_string(col, y, span.text, span.style, static_cast<std::uint16_t>(end - col));
  }
  return col;
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = 0; x < size_.width; ++x) out += cells_[index(x, y)].symbol;
  return out;
}

}  // namespace kelvane::term
