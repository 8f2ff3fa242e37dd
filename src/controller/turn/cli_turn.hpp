#pragma once
// The controller task of the one-shot `run` command: the prompt run on a
// thread of its own, beside the driver that prints its events and listens
// for Ctrl-C. The task owns everything the prompt run borrows; it shares
// with the driver only what the copies share (the session, the client's
// pool and limiter, the assistant draft slot), so the driver's controller
// sees the text streamed so far when it records an interruption.

#include <string>

#include "approval/cli_approver.hpp"
#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "session/store/session_handle.hpp"
#include "task/task.hpp"

namespace kelvane::controller {

/// Starts the prompt run of `prompt` with `controller` (a copy of the
/// driver's), answering approvals on the terminal through `prompts`
/// (`approval::CliApprover`, 600 seconds a question). `events` must be the
/// channel's only sender: it is dropped the moment the prompt run ends, so
/// the driver sees the channel close right after the turn's last event and
/// before the task's result is ready. The handle's result is the prompt
/// run's, unchanged; stopping the handle stops the turn at its next wait.
task::JoinHandle<void> spawn_cli_turn(Controller controller, session::SessionHandle session,
                                      std::string prompt, RuntimeEventSender events,
                                      approval::PromptStreams prompts);

}  // namespace kelvane::controller
