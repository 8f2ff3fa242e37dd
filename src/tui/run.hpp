#pragma once
// The full-screen interface as the interactive driver runs it: takes the
// terminal over (raw mode, alternate screen, hidden cursor) and gives it
// back on every way out, builds the interface's state from the session,
// and runs the event loop until the user quits. While it owns the terminal,
// log lines go to "kelvane.log" in the state directory instead of the
// screen (app/screen_log.hpp).

namespace kelvane::app {
struct InterfaceSession;
}
namespace kelvane::controller {
class Controller;
}

namespace kelvane::tui {

class TuiState;

/// The interface on the driver's session, on the terminal of standard
/// output. Throws what ends the loop, after the terminal was given back.
void run(app::InterfaceSession& session);

/// The state the interface opens with: the transcript rebuilt from the
/// stored events, a resume recap when the session was resumed and has
/// history, the composer's carried text, the controller's modes and the
/// repository profile's status.
TuiState initial_state(const app::InterfaceSession& session, const controller::Controller& controller);

}  // namespace kelvane::tui
