#include "term/widgets.hpp"

#include <algorithm>

#include "text/display_width.hpp"
#include "text/unicode.hpp"

namespace kelvane::term {
namespace {

std::uint16_t u16(int n) { return static_cast<std::uint16_t>(n); }

// One character of a line to wrap, with the marks attached to it.
struct Glyph {
  std::string text;
  int width = 0;
  const Style* style = nullptr;
  bool space = false;
  std::size_t offset = 0;  // of its first byte in the span it starts in
};

// The glyphs are the buffer's clusters, so that a row breaks between cells
// and is as wide as counted. A glyph is written in the style of its first
// character, whichever span the rest came from.
std::vector<Glyph> glyphs_of(const Line& line) {
  std::vector<Glyph> glyphs;
  text::ClusterSplitter clusters;
  for (const Span& span : line) {
    for (std::size_t pos = 0; pos < span.text.size();) {
      const std::size_t start = pos;
      const char32_t c = shown_char(text::decode_one(span.text, pos));
      const int width = text::char_width(c);
      const text::ClusterSplitter::Step step = clusters.next(c, width);
      if (step == text::ClusterSplitter::Step::Skip) continue;
      if (step != text::ClusterSplitter::Step::Start) {
        if (glyphs.empty()) continue;
        if (step == text::ClusterSplitter::Step::JoinAfterJoiner)
          text::append_utf8(glyphs.back().text, text::kZeroWidthJoiner);
        text::append_utf8(glyphs.back().text, c);
        continue;
      }
      Glyph g;
      text::append_utf8(g.text, c);
      g.width = width;
      g.style = &span.style;
      g.space = text::is_unicode_whitespace(c);
      g.offset = start;
      glyphs.push_back(std::move(g));
    }
  }
  return glyphs;
}

// Builds wrapped rows glyph by glyph.
class RowBuilder {
 public:
  explicit RowBuilder(int width) : width_(width) { rows_.emplace_back(); }
  int room() const { return width_ - used_; }
  bool row_empty() const { return used_ == 0 && rows_.back().empty(); }
  void new_row() {
    rows_.emplace_back();
    used_ = 0;
  }
  void put(const Glyph& g) {
    if (g.width > room()) new_row();
    Line& row = rows_.back();
    if (row.empty()) starts_.push_back(g.offset);
    if (row.empty() || !(row.back().style == *g.style)) row.push_back(Span{"", *g.style});
    row.back().text += g.text;
    used_ += g.width;
  }
  std::vector<Line> take() { return std::move(rows_); }
  /// Where each row but an empty one starts: its first glyph's offset.
  const std::vector<std::size_t>& starts() const { return starts_; }

 private:
  int width_;
  int used_ = 0;
  std::vector<Line> rows_;
  std::vector<std::size_t> starts_;
};

// True when the last bytes of `s` begin a character whose other bytes have
// not come yet (or may not: whatever makes the end uncertain counts).
bool ends_mid_character(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back;
  }
  return !s.empty() && (static_cast<unsigned char>(s.back()) & 0x80) != 0;
}

void wrap_glyphs(const std::vector<Glyph>& glyphs, int width, RowBuilder& rows) {
  for (std::size_t i = 0; i < glyphs.size();) {
    if (glyphs[i].space) {
      if (glyphs[i].width <= rows.room()) {
        rows.put(glyphs[i++]);
        continue;
      }
      // The row ends here; the rest of this white space is the break.
      while (i < glyphs.size() && glyphs[i].space) ++i;
      if (i < glyphs.size()) rows.new_row();
      continue;
    }
    std::size_t end = i;
    int word = 0;
    while (end < glyphs.size() && !glyphs[end].space) word += glyphs[end++].width;
    // A word that fits a row of its own does not start at the end of one.
    if (word > rows.room() && word <= width && !rows.row_empty()) rows.new_row();
    for (; i < end; ++i) {
      if (glyphs[i].width <= width) rows.put(glyphs[i]);
    }
  }
}

}  // namespace

void Block::render(Buffer& buffer, const Rect& area) const {
  if (area.empty()) return;
  buffer.set_style(area, style);
  const int right = area.right() - 1;
  const int bottom = area.bottom() - 1;
  for (int x = area.x; x <= right; ++x) {
    buffer.set_string(u16(x), area.y, "─", border_style, 1);
    buffer.set_string(u16(x), u16(bottom), "─", border_style, 1);
  }
  for (int y = area.y; y <= bottom; ++y) {
    buffer.set_string(area.x, u16(y), "│", border_style, 1);
    buffer.set_string(u16(right), u16(y), "│", border_style, 1);
  }
  buffer.set_string(area.x, area.y, "┌", border_style, 1);
  buffer.set_string(u16(right), area.y, "┐", border_style, 1);
  buffer.set_string(area.x, u16(bottom), "└", border_style, 1);
  buffer.set_string(u16(right), u16(bottom), "┘", border_style, 1);
  if (area.width <= 2) return;
  const auto inner_width = u16(area.width - 2);
  if (title) buffer.set_line(u16(area.x + 1), area.y, *title, inner_width);
  if (footer && area.height > 1) buffer.set_line(u16(area.x + 1), u16(bottom), *footer, inner_width);
}

Rect Block::inner(const Rect& area) {
  return Rect{u16(area.x + 1), u16(area.y + 1), u16(std::max(0, area.width - 2)),
              u16(std::max(0, area.height - 2))};
}

std::vector<Line> wrap_line(const Line& line, std::uint16_t width) {
  if (width == 0) return {};
  RowBuilder rows(width);
  wrap_glyphs(glyphs_of(line), width, rows);
  return rows.take();
}

// Every row of a line but its last starts with a glyph that is no white
// space (a break drops the white space at it), and the clusters split
// afresh from any glyph's first byte as they did in the whole line; so the
// line wrapped from where a row starts gives the rows that follow it. A
// row's end is settled once a later row holds a further word, or the rest
// of a word too long for a row: what is appended (whole characters) can
// only lengthen the last word, move it, or join the last cluster. The rows before the line's last
// two are therefore kept as they are, and only the rest is wrapped again.
const std::vector<Line>& GrowingWrap::rows(std::string_view text, const Style& style, std::uint16_t width) {
  if (width != width_ || !(style == style_) || !text.starts_with(kept_text_)) {
    kept_text_.clear();
    kept_rows_ = 0;
    width_ = width;
    style_ = style;
  }
  rows_.resize(kept_rows_);
  if (width == 0) return rows_;
  std::string_view rest = text.substr(kept_text_.size());
  // Whole lines first: a line with its line feed is final.
  for (std::size_t lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (Line& row : wrap_line(Line{Span{std::string(line), style}}, width)) rows_.push_back(std::move(row));
    kept_text_.append(rest.substr(0, lf + 1));
    rest.remove_prefix(lf + 1);
  }
  kept_rows_ = rows_.size();
  // A text that ends with a line feed has no line after it, unless it is
  // the empty text's one empty line.
  if (rest.empty() && !text.empty()) return rows_;
  const Line last{Span{std::string(rest), style}};
  RowBuilder built(width);
  wrap_glyphs(glyphs_of(last), width, built);
  const std::vector<std::size_t> starts = built.starts();
  std::vector<Line> tail = built.take();
  // Bytes of a character still to come show as replacement characters
  // that become another cluster: nothing is settled until it is whole.
  const bool whole_characters = !ends_mid_character(rest);
  const std::size_t settled =
      whole_characters && tail.size() > 2 && starts.size() == tail.size() ? tail.size() - 2 : 0;
  if (settled > 0) {
    kept_text_.append(rest.substr(0, starts[settled]));
    kept_rows_ += settled;
  }
  for (Line& row : tail) rows_.push_back(std::move(row));
  return rows_;
}

std::size_t row_count(const std::vector<Line>& lines, std::uint16_t width, bool wrap) {
  if (!wrap) return lines.size();
  std::size_t rows = 0;
  for (const Line& line : lines) rows += wrap_line(line, width).size();
  return rows;
}

void Paragraph::render(Buffer& buffer, const Rect& area) const {
  if (area.empty()) return;
  buffer.set_style(area, style);
  if (show_end) {
    // From the last line upwards until the area is full, then top down.
    std::vector<Line> tail;
    for (auto line = lines.rbegin(); line != lines.rend() && tail.size() < area.height; ++line) {
      std::vector<Line> rows = wrap ? wrap_line(*line, area.width) : std::vector<Line>{*line};
      for (auto row = rows.rbegin(); row != rows.rend() && tail.size() < area.height; ++row) {
        tail.push_back(std::move(*row));
      }
    }
    int y = area.y;
    for (auto row = tail.rbegin(); row != tail.rend(); ++row)
      buffer.set_line(area.x, u16(y++), *row, area.width);
    return;
  }
  int skip = scroll;
  int row = 0;
  // False once the area is full.
  const auto draw = [&](const Line& l) {
    if (skip > 0) {
      --skip;
      return true;
    }
    if (row >= area.height) return false;
    buffer.set_line(area.x, u16(area.y + row), l, area.width);
    ++row;
    return true;
  };
  for (const Line& line : lines) {
    if (!wrap) {
      if (!draw(line)) return;
      continue;
    }
    for (const Line& wrapped : wrap_line(line, area.width)) {
      if (!draw(wrapped)) return;
    }
  }
}

void List::render(Buffer& buffer, const Rect& area) const {
  if (area.empty()) return;
  buffer.set_style(area, style);
  const auto height_of = [&](std::size_t i) {
    return std::max<int>(1, static_cast<int>(items[i].lines.size()));
  };
  // The selected index, or the item count when nothing (or nothing that
  // exists) is selected.
  const std::size_t chosen = selected && *selected < items.size() ? *selected : items.size();
  const bool any_selected = chosen < items.size();
  const int indent = any_selected ? static_cast<int>(text::display_width(highlight_symbol)) : 0;
  std::size_t first = 0;
  if (any_selected) {
    int rows = 0;
    for (std::size_t i = 0; i <= chosen; ++i) rows += height_of(i);
    while (rows > area.height && first < chosen) rows -= height_of(first++);
  }
  int row = 0;
  for (std::size_t i = first; i < items.size() && row < area.height; ++i) {
    const bool is_selected = i == chosen;
    for (int j = 0; j < height_of(i) && row < area.height; ++j, ++row) {
      const auto y = u16(area.y + row);
      if (is_selected && j == 0)
        buffer.set_string(area.x, y, highlight_symbol, {}, u16(std::min<int>(indent, area.width)));
      if (j < static_cast<int>(items[i].lines.size()) && area.width > indent) {
        buffer.set_line(u16(area.x + indent), y, items[i].lines[static_cast<std::size_t>(j)],
                        u16(area.width - indent));
      }
      if (is_selected) buffer.set_style(Rect{area.x, y, area.width, 1}, highlight_style);
    }
  }
}

void Tabs::render(Buffer& buffer, const Rect& area) const {
  if (area.empty()) return;
  buffer.set_style(area, style);
  const int end = area.right();
  const std::uint16_t y = area.y;
  int x = area.x;
  for (std::size_t i = 0; i < titles.size() && x < end; ++i) {
    if (i > 0) x = buffer.set_string(u16(x), y, "│", {}, u16(end - x));
    x = buffer.set_string(u16(x), y, " ", {}, u16(end - x));
    const int start = x;
    x = buffer.set_line(u16(x), y, titles[i], u16(end - x));
    if (i == selected) buffer.set_style(Rect{u16(start), y, u16(x - start), 1}, highlight_style);
    x = buffer.set_string(u16(x), y, " ", {}, u16(end - x));
  }
}

}  // namespace kelvane::term
