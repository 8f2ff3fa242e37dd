#include "tui/frame.hpp"

namespace kelvane::tui {

// Placeholder until the frame layout lands: the composer text on the last row.
void draw(term::Frame& frame, const TuiState& state) {
  const term::Rect area = frame.area();
  if (area.height == 0) {
    return;
  }
  frame.buffer.set_string(0, static_cast<std::uint16_t>(area.height - 1), state.composer, term::Style{});
}

term::Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, term::Rect area) {
  const auto width = static_cast<std::uint16_t>(area.width * percent_x / 100);
  const auto height = static_cast<std::uint16_t>(area.height * percent_y / 100);
  return term::Rect{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
                    static_cast<std::uint16_t>(area.y + (area.height - height) / 2), width, height};
}

}  // namespace kelvane::tui
