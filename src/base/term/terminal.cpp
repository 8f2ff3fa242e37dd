#include "term/terminal.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

namespace kelvane::term {
namespace {

void append_number(std::string& out, unsigned n) {
  char digits[10];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (len > 0) out += digits[--len];
}

// Changes one colour of the pen: `layer` is '3' for the foreground, '4'
// for the background (SGR 38;2 / 39 and 48;2 / 49).
void change_color(Color& have, Color want, char layer, std::string& out) {
  if (have == want) return;
  have = want;
  out += layer;
  if (want.is_default()) {
    out += "9;";
    return;
  }
  out += "8;2;";
  for (const unsigned part : {want.r(), want.g(), want.b()}) {
    append_number(out, part);
    out += ';';
  }
}

// The colours and attributes the terminal writes with.
struct Pen {
  Color fg;
  Color bg;
  std::uint8_t attrs = 0;
  friend bool operator==(const Pen&, const Pen&) = default;
};

// Changes `pen` to draw `cell`, with the fewest parameters: SGR 22 is the
// only way to turn bold or dim off, and it turns off both.
void change_pen(Pen& pen, const Cell& cell, ColorMode mode, std::string& out) {
  const std::size_t start = out.size();
  out += "\x1b[";
  const std::size_t params = out.size();
  if ((pen.attrs & ~cell.attrs) != 0) {
    out += "22;";
    pen.attrs = 0;
  }
  const std::uint8_t add = static_cast<std::uint8_t>(cell.attrs & ~pen.attrs);
  if (add & kBold) out += "1;";
  if (add & kDim) out += "2;";
  pen.attrs = cell.attrs;
  if (mode == ColorMode::Color) {
    change_color(pen.fg, cell.fg, '3', out);
    change_color(pen.bg, cell.bg, '4', out);
  }
  if (out.size() == params) {
    out.resize(start);
  } else {
    out.back() = 'm';
  }
}

void move_to(std::string& out, int x, int y) {
  out += "\x1b[";
  append_number(out, static_cast<unsigned>(y) + 1);
  out += ';';
  append_number(out, static_cast<unsigned>(x) + 1);
  out += 'H';
}

// Whether a terminal may draw `symbol` at another width than its cells:
// a cluster of more than one code point (emoji joined with ZWJ, keycaps,
// variation selectors, combining marks) or a regional indicator (half of
// a flag). Terminals disagree on how wide they draw these. Out of line:
// the loop asks only about symbols of more than one byte.
[[gnu::noinline]] bool drawn_at_own_width(std::string_view symbol) {
  if (symbol.size() <= 1) return false;
  const auto lead = static_cast<unsigned char>(symbol[0]);
  const std::size_t first = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (symbol.size() > first) return true;
  // U+1F1E6 to U+1F1FF.
  return first == 4 && symbol.substr(0, 3) == "\xF0\x9F\x87" && static_cast<unsigned char>(symbol[3]) >= 0xA6;
}

// A region of whole rows to scroll up before the cells are compared.
struct RowScroll {
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;  // one past the region's last row
  std::uint16_t shift = 0;
  long gain = 0;  // cells that need no writing thanks to it
};

// The largest scroll looked for: a frame follows a few new rows at most.
constexpr std::uint16_t kMaxScroll = 4;
// What the scroll's own escape sequences cost, in cells to be worth it.
constexpr long kScrollCost = 24;

long matching_cells(const Buffer& a, std::uint16_t ya, const Buffer& b, std::uint16_t yb) {
  long same = 0;
  for (std::uint16_t x = 0; x < a.size().width; ++x) same += a.at(x, ya) == b.at(x, yb) ? 1 : 0;
  return same;
}

long blank_cells(const Buffer& a, std::uint16_t y) {
  const Cell blank;
  long same = 0;
  for (std::uint16_t x = 0; x < a.size().width; ++x) same += a.at(x, y) == blank ? 1 : 0;
  return same;
}

// The scroll of a region of `before` that leaves the fewest cells of
// `after` to write, when it saves more than it costs: a pane whose text
// moves up (a streaming answer followed at its end) then costs its new
// rows, not all of its rows. Terminals scroll whole rows only, so the
// region's other columns come along and are compared like the rest.
std::optional<RowScroll> best_row_scroll(const Buffer& before, const Buffer& after) {
  const Size size = after.size();
  if (before.size() != size || size.height < 2) return std::nullopt;
  std::vector<long> same(size.height);
  for (std::uint16_t y = 0; y < size.height; ++y) same[y] = matching_cells(after, y, before, y);
  std::optional<RowScroll> best;
  const auto shifts = std::min<std::uint16_t>(kMaxScroll, size.height - 1);
  for (std::uint16_t shift = 1; shift <= shifts; ++shift) {
    // The best run of rows to take from `shift` rows below (Kadane's).
    long run = 0;
    std::uint16_t run_top = 0;
    long best_run = 0;
    std::uint16_t top = 0;
    std::uint16_t end = 0;  // one past the run's last row
    for (std::uint16_t y = 0; y + shift < size.height; ++y) {
      const long gain = matching_cells(after, y, before, static_cast<std::uint16_t>(y + shift)) - same[y];
      if (run <= 0) {
        run = 0;
        run_top = y;
      }
      run += gain;
      if (run > best_run) {
        best_run = run;
        top = run_top;
        end = static_cast<std::uint16_t>(y + 1);
      }
    }
    if (best_run <= 0) continue;
    // The rows that the scroll leaves blank at the region's bottom.
    const auto bottom = static_cast<std::uint16_t>(end + shift);
    long gain = best_run;
    for (std::uint16_t y = end; y < bottom; ++y) gain += blank_cells(after, y) - same[y];
    if (gain > kScrollCost && (!best || gain > best->gain)) best = RowScroll{top, bottom, shift, gain};
  }
  return best;
}

constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";

}  // namespace

ColorMode color_mode_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && no_color[0] != '\0' ? ColorMode::NoColor : ColorMode::Color;
}

void encode_changes(const Buffer& before, const Buffer& after, ColorMode mode, std::string& out) {
  const Size size = after.size();
  Pen pen;
  // Where the terminal's cursor is; -1 when unknown (at the start, and
  // after writing into the last column, where terminals differ).
  int cx = -1;
  int cy = -1;
  for (std::uint16_t y = 0; y < size.height; ++y) {
    for (std::uint16_t x = 0; x < size.width; ++x) {
      const Cell& cell = after.at(x, y);
      if (cell.is_continuation() || cell == before.at(x, y)) continue;
      if (cy != y || cx != x) {
        if (cy == y && cx >= 0 && cx < x) {
          out += "\x1b[";
          if (x - cx > 1) append_number(out, static_cast<unsigned>(x - cx));
          out += 'C';
        } else {
          move_to(out, x, y);
        }
      }
      change_pen(pen, cell, mode, out);
      out += cell.symbol;
      const bool wide = x + 1 < size.width && after.at(x + 1, y).is_continuation();
      cx = x + (wide ? 2 : 1);
      cy = y;
      // Where the terminal's cursor ends up after a cluster is its own
      // business: the next cell is reached by its absolute position, so
      // the rest of the row never shifts.
      if (cx >= size.width || (cell.symbol.size() > 1 && drawn_at_own_width(cell.symbol))) cx = -1;
    }
  }
  if (pen != Pen{}) out += "\x1b[0m";
}

Terminal::Terminal(Backend& backend, ColorMode mode) : backend_(backend), mode_(mode) {}

void Terminal::draw(const std::function<void(Frame&)>& paint) {
  const Size size = backend_.size();
  out_.clear();
  bool cells_written = false;
  if (full_redraw_ || size != previous_.size()) {
    // Cleared in the default colours; the diff against a blank buffer then
    // paints every cell that is not blank.
    previous_.reset(size);
    out_ += "\x1b[0m\x1b[2J";
    full_redraw_ = false;
    cells_written = true;
  }
  next_.reset(size);
  Frame frame{next_, std::nullopt};
  paint(frame);
  const std::size_t before_cells = out_.size();
  if (const std::optional<RowScroll> scroll = best_row_scroll(previous_, next_)) {
    // In the default pen (every frame ends in it), so the new rows are
    // blank in the default colours; resetting the region moves the cursor
    // home, and the changes below place it anew.
    out_ += "\x1b[";
    append_number(out_, unsigned{scroll->top} + 1);
    out_ += ';';
    append_number(out_, scroll->bottom);
    out_ += "r\x1b[";
    append_number(out_, scroll->shift);
    out_ += "S\x1b[r";
    previous_.scroll_up(scroll->top, scroll->bottom, scroll->shift);
  }
  encode_changes(previous_, next_, mode_, out_);
  cells_written = cells_written || out_.size() != before_cells;

  if (frame.cursor) {
    if (cells_written || cursor_ != frame.cursor) move_to(out_, frame.cursor->x, frame.cursor->y);
    if (!cursor_known_ || !cursor_visible_) out_ += kShowCursor;
  } else if (!cursor_known_ || cursor_visible_) {
    out_ += kHideCursor;
  }
  cursor_known_ = true;
  cursor_visible_ = frame.cursor.has_value();
  cursor_ = frame.cursor;

  if (!out_.empty()) {
    // A write that fails half-way leaves the screen unknown: paint it all
    // next time.
    full_redraw_ = true;
    backend_.write(out_);
    full_redraw_ = false;
  }
  std::swap(previous_, next_);
}

}  // namespace kelvane::term
