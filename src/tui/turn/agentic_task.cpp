#include "tui/turn/agentic_task.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "agentic/run_agentic.hpp"
#include "app/commands/agentic/agentic_report_lines.hpp"
#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "error/error.hpp"
#include "error/panic.hpp"
#include "ids/ids.hpp"
#include "log/best_effort.hpp"
#include "session/store/session_handle.hpp"
#include "session/store/session_store.hpp"
#include "task/task.hpp"
#include "tui/turn/turn_task_end.hpp"

namespace kelvane::tui {
namespace {

using RunEvent = controller::RuntimeEvent;

session::ExecutionTrace agentic_trace() {
  return session::ExecutionTrace{"agentic_" + ids::new_uuid_hex(), std::nullopt, std::nullopt, 0};
}

// The summary line, then what `kelvane run --agentic` prints of the run:
// each workstream (a failed one with its error), the merge and the trust.
std::string run_summary(const agentic::AgenticRunReport& report) {
  std::string lines = app::format_agentic_result_lines(report);
  if (!lines.empty() && lines.back() == '\n') lines.pop_back();
  return "Agentic run " + report.id + " finished with status " + report.status +
         ". Trust score: " + report.trust_report.score + ".\n" + lines;
}

// The report of the failure in flight. A fault inside the run still ends
// the turn, or the interface would wait for it for ever.
RunEvent::Error failure_event(const session::ExecutionTrace& trace) {
  try {
    const Error error = current_exception_as_error();
    return RunEvent::Error{.message = error.what(), .trace = trace, .causes = error.causes()};
  } catch (const Panic& panic) {
    return RunEvent::Error{.message = panic.message(), .trace = trace, .causes = {}};
  }
}

// The whole agentic turn, on the task's own thread.
void run_agentic_turn(config::RuntimeConfig settings, session::SessionStore store,
                      session::SessionHandle session, const controller::RuntimeEventSender& events,
                      std::string task_text, const std::stop_token& stop) {
  const session::ExecutionTrace trace = agentic_trace();
  (void)events.send(RunEvent::UserPrompt{"/agentic " + task_text});
  const auto workspaces = std::make_shared<agentic::RunWorkspaces>();
  try {
    const agentic::AgenticRunReport report =
        agentic::run_agentic(agentic::AgenticRunInputs{.config = settings,
                                                       .store = std::move(store),
                                                       .task = std::move(task_text),
                                                       .session = std::move(session),
                                                       .events = events,
                                                       .workspaces = workspaces},
                             stop);
    // A cancel that came as the run ended is the turn's end: nothing more
    // is said, and what the run stored stays.
    if (stop.stop_requested()) return;
    (void)events.send(RunEvent::AssistantMessageSaved{
        .content = run_summary(report), .tool_calls = {}, .finish_reason = report.status, .trace = trace});
    (void)events.send(
        RunEvent::TurnComplete{.finish_reason = std::string(kAgenticRunComplete), .trace = trace});
    return;
  } catch (...) {
    if (stop.stop_requested()) {
      log::best_effort_failed("kelvane::tui", "finish agentic run cancelled");
      // The run has waited for its workstreams, so nothing works in these
      // workspaces any more; the cancellation reports the end.
      agentic::remove_run_workspaces(settings, *workspaces);
      return;
    }
    (void)events.send(failure_event(trace));
  }
}

}  // namespace

void start_agentic_task(const controller::Controller& controller, const session::SessionHandle& session,
                        session::SessionStore store, const controller::RuntimeEventSender& runtime_sender,
                        TuiState& state, std::string task_text) {
  state.turn.active = true;
  state.turn.cancel_requested = false;
  // A request id left by an earlier turn must not be cancelled for this run.
  state.turn.request_id.reset();
  state.status = "starting agentic run";

  const TurnTaskEnd end;
  ActiveTask handle = task::spawn([settings = controller.config(), store = std::move(store),
                                   session = session, events = runtime_sender,
                                   task_text = std::move(task_text), end](std::stop_token stop) mutable {
    const TurnTaskEnd::SetOnExit set_on_exit(end);
    run_agentic_turn(std::move(settings), std::move(store), std::move(session), events, std::move(task_text),
                     stop);
  });
  state.turn.release_task();
  state.turn.task = std::move(handle);
  state.turn.unsettled = end;
}

}  // namespace kelvane::tui
