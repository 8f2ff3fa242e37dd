// Cancelling the running turn: the local stop, the hosted cancel sequence,
// the session's records and the reports the interface gets.

#include "tui/turn/cancellation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/hosted_fixtures.hpp"
#include "support/interface_loop.hpp"
#include "task/task.hpp"
#include "tui/turn/turn_task_end.hpp"

namespace kelvane::tui {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::InterfaceRig;
using namespace std::chrono_literals;
using Resolved = controller::RuntimeEvent::CancellationResolved;

// A turn task that only waits to be stopped, and then takes a moment to
// unwind, as one does that still has a child process to kill.
void start_waiting_turn(TuiState& state) {
  // Copies of this object share one mark: the copy inside the task sets it, and the one kept in
  // the state sees it.
  const TurnTaskEnd end;
  state.turn.task = task::spawn([end](std::stop_token stop) {
    // Declared first in the task so that it is destroyed last. The mark is set only after the
    // pause below, however the task leaves.
    const TurnTaskEnd::SetOnExit set_on_exit(end);
    (void)task::sleep_for(60s, stop);
    // Not stoppable on purpose: it keeps a gap between asking for the stop and the real end, so
    // code that does not wait for the end is caught.
    std::this_thread::sleep_for(200ms);
  });
  state.turn.unsettled = end;
}

TEST(TurnCancellation, TheOutcomeOfEachWayOfCancelling) {
  struct Case {
    const char* name;
    // Whether a local task is running. Stopping one counts as success even if both endpoints
    // refuse, as the fifth case shows.
    bool task;
    std::optional<std::string> request_id;
    int agent_turn_status;  // 0: no cancel endpoints
    int request_status;
    bool success;
    std::string summary;
  };
  const std::string body = R"({"cancelled":false})";
  const Case cases[] = {
      {"no request id, task stopped", true, std::nullopt, 0, 0, true,
       "local controller task aborted; no remote request id was available"},
      {"no request id, no task", false, std::nullopt, 0, 0, false, "no remote request id was available"},
      {"first endpoint answers", false, "req-1", 200, 500, true, "agent_turn endpoint returned HTTP 200"},
      {"second endpoint answers", false, "req-1", 500, 200, true, "request endpoint returned HTTP 200"},
      {"neither answers, task stopped", true, "req-1", 404, 404, true,
       "local controller task aborted; cancel request failed via agent_turn (HTTP 404) and request (HTTP "
       "404): " +
           body},
      {"neither answers", false, "req-1", 404, 404, false,
       "cancel request failed via agent_turn (HTTP 404) and request (HTTP 404): " + body},
      {"blank request id", false, "   ", 200, 200, false, "cannot cancel request without a request id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceRig rig;
    // A status of 0 leaves the cancel endpoints unset; those cases have no request id to send.
    if (c.agent_turn_status != 0) hosted::serve_cancel(rig.svc, c.agent_turn_status, c.request_status, body);
    rig.state.turn.active = true;
    rig.state.turn.request_id = c.request_id;
    if (c.task) start_waiting_turn(rig.state);

    request_active_cancel(rig.controller, rig.session, rig.channels.runtime_sender, rig.state);
    EXPECT_EQ(rig.state.status, "cancel requested");
    EXPECT_FALSE(rig.state.turn.task);
    // Asked again while the first cancel is still being resolved. This may only change the status;
    // a second request would show up in the count of session records below.
    request_active_cancel(rig.controller, rig.session, rig.channels.runtime_sender, rig.state);
    EXPECT_EQ(rig.state.status, "cancel already requested");

    auto requested = rig.channels.runtime_receiver.recv({}, task::Deadline::after(30s));
    ASSERT_TRUE(requested);
    EXPECT_EQ(requested->kind_name(), "cancellation_requested");
    auto resolved = rig.channels.runtime_receiver.recv({}, task::Deadline::after(30s));
    ASSERT_TRUE(resolved);
    const auto* outcome = std::get_if<Resolved>(&resolved->value);
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->success, c.success);
    EXPECT_EQ(outcome->summary, c.summary);
    // The id is reported just as it was set, the blank one included, although no endpoint can be
    // asked with it.
    EXPECT_EQ(outcome->request_id, c.request_id);

    // By the time the interface hears of the end, the session holds the
    // whole record, the interruption included, and only once.
    std::vector<std::string> kinds = rig.event_kinds();
    kinds.erase(std::remove(kinds.begin(), kinds.end(), "session_started"), kinds.end());
    // Takes at most the last three kinds. With four it starts at index 1; with two, min keeps the
    // iterator from going before the beginning, and the comparison fails cleanly.
    const std::vector<std::string> tail(kinds.end() - std::min<std::ptrdiff_t>(3, kinds.size()), kinds.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"cancellation_requested", "cancellation_resolved",
                                              "turn_interrupted"}));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cancellation_requested"), 1);

    // Applying the report ends the turn only when it succeeded.
    rig.state.apply_runtime_event(std::move(*resolved));
    // After a failed cancel the turn stays active and remains marked as cancelled, since it may
    // still be running.
    EXPECT_EQ(rig.state.turn.active, !c.success);
    EXPECT_EQ(rig.state.turn.cancel_requested, !c.success);
  }
}

TEST(TurnCancellation, LeavingTheInterfaceStopsTheTurnAndRecordsItsInterruption) {
  InterfaceRig rig;
  rig.state.turn.active = true;
  start_waiting_turn(rig.state);
  stop_turn_for_exit(rig.controller, rig.session, rig.state);
  EXPECT_FALSE(rig.state.turn.task);
  ASSERT_TRUE(rig.state.turn.unsettled);
  // Checked without any wait: stop_turn_for_exit must itself have waited out the task's 200 ms of
  // unwinding, or the mark would not be set yet.
  EXPECT_TRUE(rig.state.turn.unsettled->is_set());
  const std::vector<std::string> kinds = rig.event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_interrupted"), 1);
  // Leaving is recorded as an interruption alone, with no cancellation request, and it sends no
  // report, since no loop is left to read one.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cancellation_requested"), 0);
  EXPECT_EQ(rig.channels.runtime_receiver.try_recv().status, task::RecvStatus::Empty);
}

}  // namespace
}  // namespace kelvane::tui
