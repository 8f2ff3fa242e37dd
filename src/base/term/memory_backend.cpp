/*
 * Plays terminal output back onto a cell buffer and serves input events from a queue. Each write
 * is logged whole, then cut into CSI sequences, control bytes and characters. Sequences move the
 * cursor, set the scrolling region or change the pen, and characters are drawn at the cursor in
 * the pen's style. What is not understood goes to a list instead of the screen.
 */
#include "term/memory_backend.hpp"

#include <algorithm>
#include <utility>

#include "text/display_width.hpp"
#include "text/unicode.hpp"

namespace kelvane::term {
namespace {

// The numbers of a parameter string such as "38;2;1;2;3"; an empty one
// counts as 0.
std::vector<unsigned> numbers_of(std::string_view params) {
  // Starting with one 0 means the result is never empty, so callers may read the first number
  // unchecked; "5;" gives 5 and 0.
  std::vector<unsigned> out(1, 0);
  for (const char c : params) {
    if (c == ';') {
      out.push_back(0);
    } else {
      out.back() = out.back() * 10 + static_cast<unsigned>(c - '0');
    }
  }
  return out;
}

Style style_of(const Cell& pen) {
  Style s;
  s.fg = pen.fg;
  s.bg = pen.bg;
  s.add = pen.attrs;
  // Attributes the pen lacks are listed for removal, so the style turns them off when laid over
  // another: a bold pen adds 1 and removes 2.
  s.remove = static_cast<std::uint8_t>(~pen.attrs & (kBold | kDim));
  return s;
}

}  // namespace

MemoryBackend::MemoryBackend(Size size) : screen_(size), region_bottom_(size.height) {}

void MemoryBackend::write(std::string_view bytes) {
  writes_.emplace_back(bytes);
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < bytes.size() && (bytes[j] < 0x40 || bytes[j] > 0x7E)) ++j;
      // A sequence has to be complete within one write. A cut one is recorded, and nothing carries
      // over to the next call.
      if (j == bytes.size()) {
        unknown_.emplace_back(bytes.substr(i));
        return;
      }
      apply_csi(bytes.substr(i + 2, j - i - 2), bytes[j]);
      i = j + 1;
    } else if (b < 0x20 || b == 0x7F) {
      // Covers line feeds, carriage returns and an ESC without "[": they are recorded and leave
      // the cursor where it is.
      unknown_.emplace_back(1, static_cast<char>(b));
      ++i;
    } else {
      put_char(text::decode_one(bytes, i));
    }
  }
}

void MemoryBackend::apply_csi(std::string_view params, char final) {
  // Any sequence between a joiner and the next character breaks the join.
  joiner_pending_ = false;
  const Size size = screen_.size();
  const auto numbers = numbers_of(params);
  if (!params.empty() && params[0] == '?') {
    // Only cursor visibility has an effect here; the two other modes are accepted and ignored.
    if (params == "?25" && (final == 'h' || final == 'l')) {
      cursor_visible_ = final == 'h';
    } else if (params != "?1049" && params != "?2026") {
      unknown_.push_back("CSI " + std::string(params) + final);
    }
    return;
  }
  switch (final) {
    case 'H':
      // Parameters count from 1 with the row first: "3;5" puts the cursor at row 2, column 4. The
      // inner max keeps the clamp bounds ordered when the screen has no rows or columns.
      cy_ = std::clamp<int>(static_cast<int>(numbers[0]) - 1, 0, std::max(0, size.height - 1));
      cx_ = std::clamp<int>(static_cast<int>(numbers.size() > 1 ? numbers[1] : 1) - 1, 0,
                            std::max(0, size.width - 1));
      return;
    case 'C':
      cx_ = std::min<int>(cx_ + static_cast<int>(std::max(numbers[0], 1u)), std::max(0, size.width - 1));
      return;
    case 'J':
      if (params == "2") {
        // Clearing leaves the cursor and the pen as they were.
        screen_.reset(size);
        return;
      }
      break;
    case 'm':
      apply_sgr(params);
      return;
    case 'r':
      // The scrolling region (DECSTBM); none given is the whole screen. The
      // cursor goes home, as a terminal puts it.
      region_top_ = params.empty() ? 0 : std::max(1u, numbers[0]) - 1;
      // The last row, counted from 1 and included, equals the row past the end counted from 0, so
      // only the top is reduced: "2;5" becomes rows 1 up to but not including 5.
      region_bottom_ = params.empty() || numbers.size() < 2 || numbers[1] == 0 ? size.height : numbers[1];
      region_bottom_ = std::min<unsigned>(region_bottom_, size.height);
      // An empty or inverted region falls back to the whole screen.
      if (region_top_ >= region_bottom_) {
        region_top_ = 0;
        region_bottom_ = size.height;
      }
      cx_ = 0;
      cy_ = 0;
      return;
    case 'S':
      // Scroll up (SU) within the region, new rows blank in the default style.
      screen_.scroll_up(static_cast<std::uint16_t>(region_top_), static_cast<std::uint16_t>(region_bottom_),
                        static_cast<std::uint16_t>(std::max(numbers[0], 1u)));
      return;
    default:
      break;
  }
  unknown_.push_back("CSI " + std::string(params) + final);
}

void MemoryBackend::apply_sgr(std::string_view params) {
  // Empty parameters parse as a single 0, so a bare SGR resets the pen.
  const auto n = numbers_of(params);
  for (std::size_t i = 0; i < n.size(); ++i) {
    switch (n[i]) {
      case 0:
        pen_ = Cell{};
        break;
      case 1:
        pen_.attrs |= kBold;
        break;
      case 2:
        pen_.attrs |= kDim;
        break;
      case 22:
        pen_.attrs &= static_cast<std::uint8_t>(~(kBold | kDim));
        break;
      case 39:
        pen_.fg = Color{};
        break;
      case 49:
        pen_.bg = Color{};
        break;
      case 38:
      case 48:
        if (i + 4 < n.size() && n[i + 1] == 2) {
          const Color c = Color::rgb(static_cast<std::uint8_t>(n[i + 2]), static_cast<std::uint8_t>(n[i + 3]),
                                     static_cast<std::uint8_t>(n[i + 4]));
          (n[i] == 38 ? pen_.fg : pen_.bg) = c;
          // Skips the four numbers after the 38 or 48; otherwise the colour components would be
          // read as attribute codes.
          i += 4;
          break;
        }
        [[fallthrough]];
      default:
        // The rest of the list is abandoned, but codes before it stay applied: "1;5" leaves bold
        // on and records the whole string.
        unknown_.push_back("SGR " + std::string(params));
        return;
    }
  }
}

void MemoryBackend::put_char(char32_t c) {
  const Size size = screen_.size();
  if (size.width == 0 || size.height == 0) return;
  std::string symbol;
  const int width = text::char_width(c);
  // A ZWJ joins the next pictograph to the cluster before it; on its own
  // it shows nowhere.
  const bool after_joiner = std::exchange(joiner_pending_, false);
  if (c == text::kZeroWidthJoiner) {
    joiner_pending_ = true;
    return;
  }
  if (width == 0 || (after_joiner && text::is_extended_pictographic(c))) {
    // Joins the character before the cursor.
    int x = cx_ - 1;
    // A wide character fills two cells, so step back from its continuation to the cell holding the
    // symbol.
    if (x > 0 && screen_.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(cy_)).is_continuation())
      --x;
    if (x < 0) return;
    const Cell& before = screen_.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(cy_));
    symbol = before.symbol;
    // A character with width got here through a joiner that was held back and not drawn, so it is
    // put back between the two. The cursor does not move, as the cluster keeps its place.
    if (width != 0) text::append_utf8(symbol, text::kZeroWidthJoiner);
    text::append_utf8(symbol, c);
    screen_.set_string(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(cy_), symbol,
                       style_of(before));
    return;
  }
  // Nothing wraps: a wide character at column 79 of 80 would end at 81, so it is recorded and not
  // drawn.
  if (cx_ + width > size.width) {
    unknown_.emplace_back("write past the right edge");
    return;
  }
  text::append_utf8(symbol, c);
  screen_.set_string(static_cast<std::uint16_t>(cx_), static_cast<std::uint16_t>(cy_), symbol,
                     style_of(pen_));
  // After the last column is filled this equals the width, and further characters with width are
  // refused until the cursor is moved.
  cx_ += width;
}

InputEvent MemoryBackend::read_event(task::Deadline, std::stop_token stop) {
  if (stop.stop_requested()) return InputEvent{InputKind::Cancelled, {}, {}};
  if (script_.empty()) {
    // The exchange clears the flag, so several wakes before this point yield one event. Scripted
    // events come first.
    if (woken_.exchange(false)) return InputEvent{InputKind::Woken, {}, {}};
    return InputEvent{InputKind::TimedOut, {}, {}};
  }
  const InputEvent event = script_.front();
  script_.pop_front();
  return event;
}

// The pen and cursor visibility survive a resize. The event queues behind those already scripted,
// although the new size applies at once.
void MemoryBackend::resize(Size size) {
  screen_.reset(size);
  cx_ = cy_ = 0;
  region_top_ = 0;
  region_bottom_ = size.height;
  script_.push_back(InputEvent{InputKind::Resize, {}, size});
}

std::vector<std::string> MemoryBackend::lines() const {
  std::vector<std::string> out;
  for (std::uint16_t y = 0; y < screen_.size().height; ++y) out.push_back(screen_.row_text(y));
  return out;
}

std::optional<Position> MemoryBackend::cursor() const {
  if (!cursor_visible_) return std::nullopt;
  return Position{static_cast<std::uint16_t>(cx_), static_cast<std::uint16_t>(cy_)};
}

}  // namespace kelvane::term
