#include "tui/turn/cancellation.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/openai_client.hpp"
#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "log/log.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_handle.hpp"
#include "task/task.hpp"
#include "time/timestamp.hpp"
#include "tui/turn/turn_task_end.hpp"

namespace kelvane::tui {
namespace {

constexpr std::string_view kCancelLog = "kelvane::tui";

struct RemoteOutcome {
  bool success = false;
  std::string text;
};

RemoteOutcome cancel_remote_request(const controller::Controller& controller,
                                    const std::optional<std::string>& request_id, std::stop_token stop) {
  if (!request_id) return {false, "no remote request id was available"};
  try {
    const client::CancelRequestResult result =
        controller.client().cancel_request(*request_id, std::move(stop));
    return {true, result.endpoint + " endpoint returned HTTP " + std::to_string(result.status)};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// Appends one event; the cancellation goes on whatever happens to it.
void append_ignoring_failure(const session::SessionHandle& session, session::SessionEvent event) {
  try {
    session.append_event(std::move(event));
  } catch (const std::exception& e) {
    KLOG_WARN(kCancelLog, "failed to record cancellation event: {}", e.what());
  }
}

// Closes what the stopped turn left open. The stopped task is waited for
// first, so that nothing it still had in hand lands after the record.
void record_interruption(const controller::Controller& controller, const session::SessionHandle& session,
                         const TurnTaskEnd& turn_end, std::chrono::nanoseconds grace) {
  (void)turn_end.wait(task::Deadline::after(grace));
  try {
    controller.record_shutdown_interrupt(session);
  } catch (const std::exception& e) {
    KLOG_WARN(kCancelLog, "failed to record turn interruption: {}", e.what());
  }
}

// The end of the running turn's task; one already set when there is no
// such task to wait for.
TurnTaskEnd stopped_task_end(const TuiState& state, bool stopped) {
  if (stopped && state.turn.unsettled) return *state.turn.unsettled;
  TurnTaskEnd none;
  none.set();
  return none;
}

}  // namespace

void request_active_cancel(const controller::Controller& controller, const session::SessionHandle& session,
                           const controller::RuntimeEventSender& runtime_sender, TuiState& state) {
  if (state.turn.cancel_requested) {
    state.status = "cancel already requested";
    return;
  }
  std::optional<std::string> request_id = state.turn.request_id;
  bool local_abort = false;
  if (state.turn.task) {
    // Stopped now; its handle is let go without waiting for the thread.
    state.turn.task->request_stop();
    state.turn.release_task();
    local_abort = true;
  }
  state.turn.cancel_requested = true;
  state.status = "cancel requested";
  std::optional<session::ExecutionTrace> trace = state.turn.trace;
  (void)runtime_sender.send(controller::RuntimeEvent::CancellationRequested{request_id, trace});

  std::erase_if(state.turn.cancel_tasks, [](const task::JoinHandle<void>& t) { return t.is_finished(); });
  TurnTaskEnd turn_end = stopped_task_end(state, local_abort);
  state.turn.cancel_tasks.push_back(
      task::spawn([controller = controller, session = session, events = runtime_sender,
                   request_id = std::move(request_id), trace = std::move(trace), local_abort,
                   turn_end = std::move(turn_end)](std::stop_token stop) {
        append_ignoring_failure(
            session, session::SessionEvent::CancellationRequested{time::now_utc(), request_id, trace});
        RemoteOutcome outcome = cancel_remote_request(controller, request_id, stop);
        const bool success = local_abort || outcome.success;
        std::string summary =
            local_abort ? "local controller task aborted; " + outcome.text : std::move(outcome.text);
        append_ignoring_failure(session, session::SessionEvent::CancellationResolved{
                                             time::now_utc(), success, summary, request_id, trace});
        // Recorded before the interface hears of the end, so that a prompt it
        // starts next reads a session whose interrupted turn is closed.
        record_interruption(controller, session, turn_end, kTurnStopGrace);
        (void)events.send(
            controller::RuntimeEvent::CancellationResolved{request_id, success, std::move(summary), trace});
      }));
}

void stop_turn_for_exit(const controller::Controller& controller, const session::SessionHandle& session,
                        TuiState& state, std::chrono::nanoseconds grace) {
  if (state.turn.task) {
    state.turn.task->request_stop();
    state.turn.release_task();
    record_interruption(controller, session, stopped_task_end(state, true), grace);
  }
  // A cancellation in flight records the interruption itself; it is given
  // the same time to finish before it is stopped.
  const task::Deadline deadline = task::Deadline::after(grace);
  for (task::JoinHandle<void>& cancel : state.turn.cancel_tasks) (void)cancel.wait_finished({}, deadline);
  state.turn.cancel_tasks.clear();
}

}  // namespace kelvane::tui
