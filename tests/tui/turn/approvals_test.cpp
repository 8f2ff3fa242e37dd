// Approvals in the interface: the approver's channel and answer, the queue
// of requests in the state, and the dialog's keys.

#include "tui/turn/approvals.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "task/channel.hpp"
#include "task/oneshot.hpp"

namespace kelvane::tui {
namespace {

using namespace std::chrono_literals;
using term::KeyCode;

// Follows an approval from the turn that asks to the user who answers. A TuiApprover sends an
// envelope with the request and a one-shot responder, then blocks until an answer, a time limit or
// a stop; the interface queues the envelope in its state, and the dialog's keys resolve it through
// the responder. The approver tests run the asking side on a thread of its own where it has to
// block, while the queue and dialog tests need no approver and read the answer straight from the
// receiver. Whatever is not a clear yes in time counts as a denial.
approval::ApprovalRequest write_request(std::string path = "a.txt") {
  return approval::ApprovalRequest{
      .call_id = "c1", .tool_name = "write_file", .arguments = {{"path", std::move(path)}, {"content", "x"}}};
}

// Starts with an empty transcript and nothing pending, so each entry a test finds comes from its
// own approvals.
TuiState approval_state() {
  session::SessionMetadata metadata;
  metadata.id = "0123456789abcdef0123456789abcdef";
  metadata.model = "m1";
  return TuiState::with_transcript(metadata, "m1", {}, config::SafetyMode::Guarded,
                                   config::ReasoningMode::Standard, config::BusyInputMode::Queue, {});
}

// An envelope whose answer the test can read.
struct Asked {
  ApprovalEnvelope envelope;
  // Stays with the test when the envelope is moved into the state, so the answer can be read even
  // after the request has left the queue.
  task::OneshotReceiver<bool> answer;
};
Asked asked(std::string path = "a.txt") {
  auto [tx, rx] = task::oneshot<bool>();
  return Asked{ApprovalEnvelope{write_request(std::move(path)), std::move(tx)}, std::move(rx)};
}

// Each case plays the interface. Discarding the responder without sending must wake the turn too,
// or a closed dialog would leave it blocked.
TEST(TuiApprover, AnswersYesOnlyForAYes) {
  struct Case {
    const char* name;
    std::function<void(ApprovalEnvelope&)> answer;
    bool approved;
  };
  const Case cases[] = {
      {"yes", [](ApprovalEnvelope& e) { e.responder.send(true); }, true},
      {"no", [](ApprovalEnvelope& e) { e.responder.send(false); }, false},
      {"request discarded", [](ApprovalEnvelope& e) { auto dropped = std::move(e.responder); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = task::channel<ApprovalEnvelope>();
    std::optional<bool> result;
    // request_approval blocks until it is answered, so it needs its own thread. The result is read
    // only after join(), which makes the plain optional free of a data race.
    std::thread turn([&, tx = std::move(tx)]() mutable {
      TuiApprover approver(std::move(tx));
      result = approver.request_approval(write_request(), {});
    });
    // The limit turns an approver that never sends its request into a failed assertion instead of
    // a hang.
    auto envelope = rx.recv({}, task::Deadline::after(10s));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->request.tool_name, "write_file");
    c.answer(*envelope);
    turn.join();
    EXPECT_EQ(result, c.approved);
  }
}

TEST(TuiApprover, DeniesAtOnceWhenTheInterfaceIsGone) {
  auto [tx, rx] = task::channel<ApprovalEnvelope>();
  { auto gone = std::move(rx); }
  // The receiver was destroyed in the block above, so the request cannot be delivered. The
  // approver must see that and deny, as no answer could ever come.
  TuiApprover approver(std::move(tx));
  EXPECT_FALSE(approver.request_approval(write_request(), {}));
}

TEST(TuiApprover, ALateAnswerIsRecordedAsExpiredNotGranted) {
  auto [tx, rx] = task::channel<ApprovalEnvelope>();
  // The sender is copied here, not moved. One millisecond passes with nobody reading, so the
  // approver gives up while its envelope stays in the channel.
  TuiApprover approver(tx, 1ms);
  EXPECT_FALSE(approver.request_approval(write_request(), {}));

  // The request stays in the interface and is answered after the limit.
  TuiState state = approval_state();
  auto envelope = rx.try_recv();
  ASSERT_TRUE(envelope);
  state.enqueue_approval(std::move(*envelope));
  handle_approval_key(state, KeyCode::Enter);
  ASSERT_FALSE(state.transcript.entries.empty());
  // The title records the key the user pressed, while the body and the status tell that it came
  // too late to grant anything.
  EXPECT_EQ(state.transcript.entries.back().title, "Approval approved");
  EXPECT_NE(state.transcript.entries.back().body.find("no longer awaited"), std::string::npos);
  EXPECT_EQ(state.status, "approval expired");
  EXPECT_FALSE(state.approvals.pending);
}

TEST(TuiApprover, AStoppedTurnStopsWaiting) {
  auto [tx, rx] = task::channel<ApprovalEnvelope>();
  std::stop_source stop;
  std::optional<bool> result;
  std::thread turn([&, tx = std::move(tx)]() mutable {
    TuiApprover approver(std::move(tx));
    result = approver.request_approval(write_request(), stop.get_token());
  });
  // Receiving the envelope proves that the request was sent before the stop. It also stays alive
  // until the end of the test, so the denial comes from the stop and not from a dropped responder.
  auto envelope = rx.recv({}, task::Deadline::after(10s));
  ASSERT_TRUE(envelope);
  stop.request_stop();
  turn.join();
  EXPECT_EQ(result, false);
}

TEST(ApprovalQueue, RequestsAreShownOneAtATimeInArrivalOrderEachWithApproveSelected) {
  TuiState state = approval_state();
  Asked first = asked("first.txt");
  Asked second = asked("second.txt");
  state.enqueue_approval(std::move(first.envelope));
  EXPECT_EQ(state.status, "approval required");
  // Moves the first request's selection to Deny before the second arrives, to show that a new
  // arrival neither replaces the dialog on screen nor resets its button.
  handle_approval_key(state, KeyCode::Right);
  state.enqueue_approval(std::move(second.envelope));
  EXPECT_EQ(state.status, "approval required");
  ASSERT_TRUE(state.approvals.pending);
  EXPECT_EQ(state.approvals.pending->request.arguments["path"], "first.txt");
  EXPECT_EQ(state.approvals.pending->selected, ApprovalButton::Deny);
  EXPECT_EQ(state.approvals.queued.size(), 1u);

  handle_approval_key(state, KeyCode::Enter);
  // The answer is there as soon as the key is handled, so a receive that does not wait is enough.
  EXPECT_EQ(first.answer.try_recv().value, false);
  EXPECT_EQ(state.transcript.entries.back().title, "Approval denied");
  EXPECT_EQ(state.transcript.entries.back().body, write_request("first.txt").detail_text());
  EXPECT_EQ(state.status, "approval denied");
  ASSERT_TRUE(state.approvals.pending);
  EXPECT_EQ(state.approvals.pending->request.arguments["path"], "second.txt");
  // The next request starts on Approve again and does not take over the Deny left by the one
  // before.
  EXPECT_EQ(state.approvals.pending->selected, ApprovalButton::Approve);
  EXPECT_TRUE(state.approvals.queued.empty());

  handle_approval_key(state, KeyCode::Enter);
  EXPECT_EQ(second.answer.try_recv().value, true);
  EXPECT_EQ(state.transcript.entries.back().title, "Approval approved");
  EXPECT_EQ(state.status, "approval granted");
  EXPECT_FALSE(state.approvals.pending);

  // Nothing pending: no entry, no status change.
  const std::size_t entries = state.transcript.entries.size();
  // The status keeps the text of the last real answer, which shows that the call changed nothing.
  state.resolve_approval(true);
  EXPECT_EQ(state.transcript.entries.size(), entries);
  EXPECT_EQ(state.status, "approval granted");
}

TEST(ApprovalDialogKeys, EachKeySequenceGivesItsAnswer) {
  struct Case {
    const char* name;
    std::vector<KeyCode> keys;
    std::optional<bool> answer;  // none: still pending
    // Cases with an answer leave this at its default, as the loop reads it only for a request
    // still pending.
    ApprovalButton selected;     // while still pending
  };
  const Case cases[] = {
      {"Enter approves", {KeyCode::Enter}, true, {}},
      {"Esc denies with Approve selected", {KeyCode::Esc}, false, {}},
      {"Esc denies with Deny selected", {KeyCode::Left, KeyCode::Esc}, false, {}},
      {"Enter after Tab denies", {KeyCode::Tab, KeyCode::Enter}, false, {}},
      {"Right twice is Approve again",
       {KeyCode::Right, KeyCode::Right},
       std::nullopt,
       ApprovalButton::Approve},
      {"Left then Tab is Approve again",
       {KeyCode::Left, KeyCode::Tab},
       std::nullopt,
       ApprovalButton::Approve},
      {"other keys do nothing",
       {KeyCode::Char, KeyCode::Backspace, KeyCode::Up, KeyCode::Down, KeyCode::BackTab, KeyCode::Delete},
       std::nullopt,
       ApprovalButton::Approve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = approval_state();
    Asked request = asked();
    state.enqueue_approval(std::move(request.envelope));
    // The selection carries over from key to key: Left moves from Approve to Deny, and the Tab
    // after it moves back.
    for (KeyCode k : c.keys) handle_approval_key(state, k);
    if (c.answer) {
      EXPECT_FALSE(state.approvals.pending);
      EXPECT_EQ(request.answer.try_recv().value, c.answer);
    } else {
      ASSERT_TRUE(state.approvals.pending);
      EXPECT_EQ(state.approvals.pending->selected, c.selected);
      EXPECT_EQ(state.transcript.entries.size(), 0u);
      // Empty means that the responder still exists and has sent nothing, so the turn would go on
      // waiting.
      EXPECT_EQ(request.answer.try_recv().status, task::RecvStatus::Empty);
    }
  }
}

}  // namespace
}  // namespace kelvane::tui
