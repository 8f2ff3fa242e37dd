/*
 * Computes scroll positions and finds recent entries by searching from the newest back.
 * `moved_scroll` touches no state: it returns the new offset for its caller to store. The other
 * scroll methods set `scroll` and `follow` together, so that the two agree.
 */
#include "tui/state/transcript_state.hpp"

#include <algorithm>
#include <limits>

#include "text/unicode.hpp"

namespace kelvane::tui {

TranscriptState::TranscriptState() = default;
TranscriptState::TranscriptState(TranscriptState&&) noexcept = default;
TranscriptState& TranscriptState::operator=(TranscriptState&&) noexcept = default;
TranscriptState::~TranscriptState() = default;

std::uint16_t moved_scroll(std::uint16_t offset, std::ptrdiff_t step, std::optional<std::uint16_t> end) {
  const std::ptrdiff_t last = end.value_or(std::numeric_limits<std::uint16_t>::max());
  // An offset past the end is pulled back first, so the step shows at once: offset 50, end 20 and
  // step -1 give 19, not 20.
  const std::ptrdiff_t from = std::min<std::ptrdiff_t>(offset, last);
  // Saturating: a step as large as the type allows is clamped first.
  const std::ptrdiff_t clamped_step = std::clamp<std::ptrdiff_t>(step, -last - 1, last + 1);
  return static_cast<std::uint16_t>(std::clamp<std::ptrdiff_t>(from + clamped_step, 0, last));
}

void TranscriptState::reset_scroll_offsets() {
  scroll = 0;
  inspector_scroll = 0;
  follow = true;
}

void TranscriptState::scroll_to_edge(bool to_start) {
  scroll = to_start ? 0 : kScrollEnd;
  follow = !to_start;
}

std::optional<std::string> TranscriptState::latest_assistant_message() const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Blank answers are passed over, so an older one with text can be returned.
    if (it->title == "Assistant" && !text::trim(it->body).empty()) return it->body;
  }
  return std::nullopt;
}

const TranscriptEntry* TranscriptState::latest_turn_summary_entry() const {
  const auto found = std::find_if(entries.rbegin(), entries.rend(),
                                  [](const TranscriptEntry& entry) { return entry.title == "Turn summary"; });
  // The pointer refers into `entries`, so it must not be kept across changes to them.
  return found == entries.rend() ? nullptr : &*found;
}

}  // namespace kelvane::tui
