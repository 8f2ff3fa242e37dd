#pragma once
// Shortening a session's events to a count limit while keeping every event
// of the kinds that must never be forgotten. The model's chat history and
// the compaction of a long log on disk make the same selection.

#include <cstddef>
#include <vector>

#include "session/record/session_event.hpp"

namespace kelvane::session {

/// True for the kinds kept however old they are: user_message,
/// context_handle_created, model_changed, interaction_mode_changed,
/// memory_applied, repo_profile_loaded, repo_profile_updated, error,
/// turn_interrupted and session_closed.
bool is_pinned_for_chat(const SessionEvent& event);

/// The positions in `events` of the events `prune_events_for_chat` keeps,
/// ascending. tool_output_chunk events are never kept. When at most `limit`
/// others remain, all of them are kept; otherwise the pinned ones and the
/// last (limit - pinned) others, each once, in log order (only the pinned
/// ones when they alone reach `limit`).
std::vector<std::size_t> chat_kept_positions(const std::vector<SessionEvent>& events, std::size_t limit);

/// Copies of the events at `chat_kept_positions(events, limit)` (defined
/// with the chat history, which makes the same selection).
std::vector<SessionEvent> prune_events_for_chat(const std::vector<SessionEvent>& events, std::size_t limit);

}  // namespace kelvane::session
