#pragma once
// The transcript, the selected position in it, and the scroll of the views
// that show the selection. Which rows the Events list shows depends on the
// running turn too, so moving the selection is `TuiState`'s work; here are
// the operations that need the transcript alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/transcript/transcript_entry.hpp"

namespace kelvane::tui {

/// Scroll offsets End jumps to.
inline constexpr std::uint16_t kScrollEnd = 16383;

/// `offset` moved by `step` rows: never below 0, and never past `end`, the
/// offset that shows the last page of the content, when that is known
/// (else never past 65535). An offset left beyond `end` (by a longer
/// content, or by End before the screen's size was known) moves from
/// `end`, so that Up brings the content back at once.
std::uint16_t moved_scroll(std::uint16_t offset, std::ptrdiff_t step, std::optional<std::uint16_t> end);

struct TranscriptState {
  std::vector<TranscriptEntry> entries;
  /// A transcript position; the transcript's length designates the live row.
  std::size_t raw_selection = 0;
  /// A row of the Events list.
  std::size_t navigator_selection = 0;
  std::uint16_t scroll = 0;
  std::uint16_t inspector_scroll = 0;
  /// While the selection grows, the transcript pane and the expanded entry
  /// view show its newest rows instead of `scroll`. Cleared when the user
  /// scrolls them; set again when the selection moves.
  bool follow = true;

  TranscriptState();
  TranscriptState(TranscriptState&&) noexcept;
  TranscriptState& operator=(TranscriptState&&) noexcept;
  ~TranscriptState();

  /// Both scroll offsets back to the top, and the transcript view following
  /// again: for a selection that moved.
  void reset_scroll_offsets();
  /// Home (`to_start`: the top; following stops) and End (offset 16383; a
  /// growing selection is followed again) of the transcript view.
  void scroll_to_edge(bool to_start);
  /// The body of the newest "Assistant" entry that is not blank, untrimmed.
  std::optional<std::string> latest_assistant_message() const;
  /// The newest "Turn summary" entry, or null.
  const TranscriptEntry* latest_turn_summary_entry() const;
};

}  // namespace kelvane::tui
