/*
 * Selects by position which events survive a count limit, first dropping output chunks and
 * counting pinned events, then keeping the pinned ones plus a recent tail.
 */
#include "session/store/prune.hpp"

#include <variant>

namespace kelvane::session {

bool is_pinned_for_chat(const SessionEvent& event) {
  return std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        using E = SessionEvent;
        // A kind not named here compiles without complaint and counts as unpinned.
        return std::is_same_v<T, E::UserMessage> || std::is_same_v<T, E::ContextHandleCreated> ||
               std::is_same_v<T, E::ModelChanged> || std::is_same_v<T, E::InteractionModeChanged> ||
               std::is_same_v<T, E::MemoryApplied> || std::is_same_v<T, E::RepoProfileLoaded> ||
               std::is_same_v<T, E::RepoProfileUpdated> || std::is_same_v<T, E::Error> ||
               std::is_same_v<T, E::TurnInterrupted> || std::is_same_v<T, E::SessionClosed>;
      },
      event.value);
}

std::vector<std::size_t> chat_kept_positions(const std::vector<SessionEvent>& events, std::size_t limit) {
  std::vector<std::size_t> candidates;
  candidates.reserve(events.size());
  std::size_t pinned = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (std::holds_alternative<SessionEvent::ToolOutputChunk>(events[i].value)) continue;
    candidates.push_back(i);
    if (is_pinned_for_chat(events[i])) ++pinned;
  }
  if (candidates.size() <= limit) return candidates;

  // The test keeps the unsigned subtraction from wrapping; with no tail, the pinned events alone
  // may exceed `limit`.
  const std::size_t recent = pinned < limit ? limit - pinned : 0;
  // Cannot wrap, since recent <= limit < candidates.size(). With 8 candidates, limit 5 and pinned
  // ones at 0 and 6, recent is 3 and the tail starts at 5: 0, 5, 6 and 7 stay, four events, as 6
  // fills both roles.
  const std::size_t recent_from = candidates.size() - recent;
  std::vector<std::size_t> kept;
  kept.reserve(pinned + recent);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (k >= recent_from || is_pinned_for_chat(events[candidates[k]])) kept.push_back(candidates[k]);
  }
  return kept;
}

}  // namespace kelvane::session
