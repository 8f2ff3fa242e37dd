#pragma once
// A prompt turn runs on a task of its own, so that the event loop keeps
// drawing, reading keys and answering approvals while the controller works.
// The loop never waits for the task: it learns of the turn's end from the
// turn's reports only.

#include <string>

#include "controller/runtime_event_fwd.hpp"
#include "tui/input/loop_context.hpp"
#include "tui/state.hpp"

namespace kelvane::controller {
class Controller;
}
namespace kelvane::session {
class SessionHandle;
class SessionStore;
}  // namespace kelvane::session

namespace kelvane::tui {

/// Marks the interface busy ("sending prompt"), starts the turn on a copy
/// of `controller` with a `TuiApprover` over `approval_sender`, and keeps
/// the task's handle in `turn.task` and its end signal in
/// `turn.unsettled`. A turn that fails reports its error's outermost
/// message as an `Error` event without trace; a stopped turn reports
/// nothing. The caller checks that no turn runs.
void start_prompt_task(const controller::Controller& controller, const session::SessionHandle& session,
                       const controller::RuntimeEventSender& runtime_sender, ApprovalSender approval_sender,
                       TuiState& state, std::string prompt);

}  // namespace kelvane::tui
