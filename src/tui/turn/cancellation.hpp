#pragma once
// Stopping the running turn from the interface: locally, the turn's task is
// stopped at once (its streamed read ends and its child processes are
// killed, as with Ctrl-C in `kelvane run`); remotely, the hosted service is
// asked to cancel the request in flight. A task of its own does the waiting
// work and reports the outcome as the session's cancellation events and
// the runtime events the interface shows.

#include <chrono>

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

/// How long a stopped turn task may take to reach its next wait and return
/// before its interruption is recorded anyway. Every wait of a turn ends at
/// once on a stop, so this only bounds the unexpected.
inline constexpr std::chrono::seconds kTurnStopGrace{2};

/// Requests cancellation of the running turn; never waits. A second
/// request only says so in the status.
void request_active_cancel(const controller::Controller& controller, const session::SessionHandle& session,
                           const controller::RuntimeEventSender& runtime_sender, TuiState& state);

/// Stops the running turn for good when the interface ends with one still
/// active: stops its task, waits for it (at most `grace`), records the
/// interruption in the session (a failure is logged), and waits for the
/// cancellation requests still in flight. No runtime event is sent.
void stop_turn_for_exit(const controller::Controller& controller, const session::SessionHandle& session,
                        TuiState& state, std::chrono::nanoseconds grace = kTurnStopGrace);

}  // namespace kelvane::tui
