#pragma once
// What other parts of the program take from the chat history without
// building one (chat_history.hpp builds it): the most of a tool result the
// model is handed, and the interaction mode a session's events leave in
// force.

#include <cstddef>
#include <optional>
#include <vector>

#include "config/modes.hpp"

namespace kelvane::session {

struct SessionEvent;

/// The most of a tool result's text that a history hands the model.
inline constexpr std::size_t kToolResultKeptBytes = 16000;

/// The mode of the last "interaction_mode_changed" event, if any.
std::optional<config::InteractionMode> latest_interaction_mode(const std::vector<SessionEvent>& events);

}  // namespace kelvane::session
