#include "tui/state/transcript_state.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace kelvane::tui {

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
    if (it->title == "Assistant" && !text::trim(it->body).empty()) return it->body;
  }
  return std::nullopt;
}

const TranscriptEntry* TranscriptState::latest_turn_summary_entry() const {
  const auto found = std::find_if(entries.rbegin(), entries.rend(),
                                  [](const TranscriptEntry& entry) { return entry.title == "Turn summary"; });
  return found == entries.rend() ? nullptr : &*found;
}

}  // namespace kelvane::tui
