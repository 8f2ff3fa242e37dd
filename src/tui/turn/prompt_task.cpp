#include "tui/turn/prompt_task.hpp"

#include <exception>
#include <utility>

#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "error/error.hpp"
#include "session/store/session_handle.hpp"
#include "task/task.hpp"
#include "tui/turn/approvals.hpp"
#include "tui/turn/turn_task_end.hpp"

namespace kelvane::tui {

void start_prompt_task(const controller::Controller& controller, const session::SessionHandle& session,
                       const controller::RuntimeEventSender& runtime_sender, ApprovalSender approval_sender,
                       TuiState& state, std::string prompt) {
  state.turn.active = true;
  state.turn.cancel_requested = false;
  state.turn.request_id.reset();
  state.status = "sending prompt";

  std::string recalled = prompt;
  const TurnTaskEnd end;
  // The copy keeps the settings of this moment: a model or mode changed
  // during the turn applies from the next one on.
  ActiveTask handle = task::spawn([controller = controller, session = session, prompt = std::move(prompt),
                                   approval_sender = std::move(approval_sender), events = runtime_sender,
                                   end](std::stop_token stop) mutable {
    const TurnTaskEnd::SetOnExit set_on_exit(end);
    TuiApprover approver(std::move(approval_sender));
    try {
      controller.run_prompt(session, std::move(prompt), events, approver, stop);
    } catch (const std::exception&) {
      // A stopped turn is reported by its cancellation, not as a failure.
      if (!stop.stop_requested()) {
        const Error error = current_exception_as_error();
        (void)events.send(controller::RuntimeEvent::Error{
            .message = error.what(), .trace = std::nullopt, .causes = error.causes()});
      }
    }
  });
  state.turn.release_task();
  state.turn.task = std::move(handle);
  state.turn.unsettled = end;
  state.composer.recall_prompt = std::move(recalled);
}

}  // namespace kelvane::tui
