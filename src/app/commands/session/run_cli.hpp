#pragma once
// The one-shot turn driver: one prompt in an open session, without the
// full-screen interface. The turn runs in the controller task; this side
// prints one line per runtime event, keeps the turn summary, prints and
// stores it when the turn completes, answers Ctrl-C, SIGTERM and SIGHUP by
// stopping the turn and recording the interruption, and closes the session
// at the end.

#include <string>

#include "app/support/command_context.hpp"
#include "config/runtime_config.hpp"
#include "session/store/session_handle.hpp"

namespace kelvane::app {

/// Runs `prompt` in `session` with `settings`. Returns the process's exit
/// status: 0 after a completed turn (the session closed as "completed")
/// and, without running anything, when standard output has no reader any
/// more; 128 plus the signal's number after a turn stopped by a signal
/// (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP; the session closed as
/// "interrupted"). Throws the client's, the model check's, the
/// controller's, the repository profile's and the turn's errors unchanged
/// (the session stays open), and "join cli controller task" over a fault
/// of the turn's thread.
int run_cli(const CommandContext& ctx, config::RuntimeConfig settings, std::string prompt,
            const session::SessionHandle& session);

}  // namespace kelvane::app
