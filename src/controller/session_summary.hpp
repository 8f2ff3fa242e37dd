#pragma once
// Short, model-readable text made from session history: one line per event
// for handles of kind "session_summary", and the character cut that caps
// those lines and the summaries of recursive calls.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "session/record/session_event.hpp"

namespace kelvane::controller {

/// The cap on each summary line and on a recursive call's result summary.
inline constexpr std::size_t kSummaryLineChars = 240;

/// `text` when it has at most `max_chars` characters (code points);
/// otherwise its first `max_chars` - 1 characters and "…", so exactly
/// `max_chars` characters ("…" alone when `max_chars` is 0).
std::string truncate_for_summary(std::string_view text, std::size_t max_chars);

/// One line per event of the last `max_events` of `events` (oldest first),
/// each cut to `kSummaryLineChars`, joined by "\n"; empty for no events.
std::string summarize_session_events(std::span<const session::SessionEvent> events, std::size_t max_events);

}  // namespace kelvane::controller
