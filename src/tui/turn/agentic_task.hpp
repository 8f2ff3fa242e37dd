#pragma once
// An agentic run started from the composer runs like a prompt turn: on a
// task of its own whose handle the interface keeps, so that Esc and Ctrl-C
// stop it, and reporting to the event loop only through runtime events.
// The run's own progress shares the same channel.

#include <string>

#include "controller/runtime_event_fwd.hpp"
#include "tui/state.hpp"

namespace kelvane::controller {
class Controller;
}
namespace kelvane::session {
class SessionHandle;
class SessionStore;
}  // namespace kelvane::session

namespace kelvane::tui {

/// The finish reason of the turn an agentic run completes.
inline constexpr std::string_view kAgenticRunComplete = "agentic run complete";

/// Marks the interface busy ("starting agentic run") and starts the run of
/// `task_text` in the session's working directory with a copy of the
/// controller's settings; never waits. The task first reports the prompt
/// "/agentic {task}", then the run's progress, then either the summary
/// answer and the turn's completion or one `Error`. A stopped run reports
/// nothing: it waits for its workstreams to stop and removes the
/// workspaces it made. The caller checks that no turn runs and that the
/// task is not blank.
void start_agentic_task(const controller::Controller& controller, const session::SessionHandle& session,
                        session::SessionStore store, const controller::RuntimeEventSender& runtime_sender,
                        TuiState& state, std::string task_text);

}  // namespace kelvane::tui
