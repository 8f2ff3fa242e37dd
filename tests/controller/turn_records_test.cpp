// The failure record of a scope and the interruption record of a turn,
// over a real session in a temporary directory.

#include "controller/turn_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "approval/approval_handler.hpp"
#include "config/runtime_config.hpp"
#include "controller/assistant_draft.hpp"
#include "controller/controller.hpp"
#include "session/store/event_builders.hpp"
#include "session/store/session_store.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::controller {
namespace {

using E = session::SessionEvent;
using kelvane::testing::error_of;
using kelvane::testing::reply_event;
using kelvane::testing::tool_call_event;
using kelvane::testing::tool_result_event;
using kelvane::testing::user_event;

// The root and child traces differ in depth and call id, so a comparison shows which scope a
// record was made for.
const session::ExecutionTrace kRecordTrace{"tree_1", std::nullopt, std::nullopt, 0};
const session::ExecutionTrace kRecordChildTrace{"tree_1", "rcall_a", std::nullopt, 1};

// Gives each test its own session on disk and a controller. A test usually writes events with
// given(), lets the code under test add its records, and reads those back from the log with
// appended_after().
class TurnRecordsTest : public ::testing::Test {
 protected:
  TurnRecordsTest()
      : store_(dir_.path() / "sessions"),
        session_(store_.create_session({.cwd = "/work/shop", .model = "m1", .api_base_url = "http://api"})),
        controller_(settings()) {}

  static config::RuntimeConfig settings() {
    config::RuntimeConfig cfg;
    cfg.api_base_url = "http://127.0.0.1:9";
    cfg.api_key = "k1";
    cfg.model = "m1";
    return cfg;
  }

  void given(const std::vector<E>& events) const {
    for (const auto& event : events) session_.append_event(event);
  }

  /// The events appended since the `given` ones.
  std::vector<E> appended_after(std::size_t given_count) const {
    // The count must not exceed the number of events in the log, or the erase runs past the end.
    // Reading the log again, instead of trusting memory, proves that the records were really
    // stored.
    std::vector<E> events = session_.load_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(given_count));
    return events;
  }

  /// Makes every read and write of the session's log fail.
  void break_log() const {
    const auto log = session_.session_dir() / "events.jsonl";
    // The log has to go first, because the directory takes over its name. A directory there makes
    // file access fail whatever rights the tests run with. The stored events are lost, so a test
    // that needs them must save the text beforehand.
    std::filesystem::remove(log);
    std::filesystem::create_directory(log);
  }

  /// A run over the session whose runtime events go to `events`.
  RunContext run_over(RuntimeEventSender events) {
    // Uses session_ as it is at the time of the call, so a test that switches to a new session
    // must do so first. The run starts without a held reply.
    return RunContext{.contexts = context::ContextStore::for_session(session_.session_dir(), "/work/shop"),
                      .repo_summary = std::nullopt,
                      .memory = std::nullopt,
                      .skill_context = std::nullopt,
                      .session = session_,
                      .workspace = "/work/shop",
                      .runtime_events = std::move(events),
                      .approver = approver_,
                      .prior_history_bytes = 0,
                      .prior_event_count = 0,
                      .stop = {},
                      .recursion_budget = {},
                      .call_memory = {},
                      .held_reply = std::nullopt};
  }

  // Declaration order matters: the store needs the directory and the session needs the store.
  // Destruction runs in reverse, so the directory outlives everything that uses it.
  kelvane::testing::TempDir dir_;
  session::SessionStore store_;
  session::SessionHandle session_;
  Controller controller_;
  approval::AllowAllApprover approver_;
};

template <class Kind>
const Kind& as(const E& event) {
  // ASSERT cannot be used in a function that returns a value. On a mismatch this prints the actual
  // kind, and then std::get throws and ends the test. The result refers into the event, so the
  // event must outlive it.
  EXPECT_TRUE(std::holds_alternative<Kind>(event.value)) << event.kind_name();
  return std::get<Kind>(event.value);
}

// For id lists whose order the tests do not fix.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// --- Events made together ---

TEST_F(TurnRecordsTest, AHeldReplyIsStoredWithTheEventsOfItsFirstStepOrNotAtAll) {
  const session::ToolCallRecord call{"call_1", "read_file", {{"path", "a"}}};
  const E reply = reply_event("reading", {call}, "tool_calls");
  // The runtime event that should go out once the reply is stored; it matches the reply's text,
  // calls and finish reason.
  const RuntimeEvent::AssistantMessageSaved saved{"reading", {call}, "tool_calls", kRecordTrace};
  struct Case {
    std::string name;
    bool held;
    std::vector<E> events;
    bool broken_log;
    // Stored after the given user message, by kind.
    std::vector<std::string> stored;
  };
  // A held reply goes into the log ahead of the events passed in, since an invocation must follow
  // the reply that asked for it. In the last case the write fails, and neither the reply nor the
  // invocation may remain.
  const std::vector<Case> cases = {
      {"reply with its invocation",
       true,
       {tool_call_event("call_1")},
       false,
       {"assistant_message", "tool_invocation"}},
      {"reply alone", true, {}, false, {"assistant_message"}},
      {"events without a held reply",
       false,
       {tool_call_event("call_1"), tool_result_event("call_1")},
       false,
       {"tool_invocation", "tool_result"}},
      {"reply and invocation on a failing disk", true, {tool_call_event("call_1")}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, so that appended_after(1) skips just this case's user
    // message.
    session_ = store_.create_session({.cwd = "/work/shop", .model = "m1", .api_base_url = "http://api"});
    given({user_event("read a")});
    // The controller is shared by all cases, so the draft is set anew: a stored reply empties it,
    // while other cases leave it filled.
    controller_.assistant_draft()->replace("reading");
    auto [tx, rx] = runtime_event_channel();
    RunContext run = run_over(tx);
    if (c.held) run.held_reply = HeldReply{reply, saved};
    std::vector<E> history{user_event("read a")};
    const auto log = session_.session_dir() / "events.jsonl";
    // Saved now because break_log() deletes the file.
    const std::string before = kelvane::testing::read_text(log);
    if (c.broken_log) break_log();

    bool failed = false;
    try {
      append_turn_events(*controller_.assistant_draft(), run, history, c.events);
    } catch (const Error& e) {
      failed = true;
      // The error has to name the log, which shows that it comes from the broken file and not from
      // another step.
      EXPECT_NE(e.full_text().find("events.jsonl"), std::string::npos) << e.full_text();
    }

    EXPECT_EQ(failed, c.broken_log);
    // The held reply is given up even when storing fails, so a later step cannot store it after
    // all.
    EXPECT_FALSE(run.held_reply.has_value());
    if (c.broken_log) {
      // Puts the saved log back in place of the empty directory, so that it can be read again and
      // shown to have gained nothing.
      std::filesystem::remove(log);
      kelvane::testing::write_text(log, before);
    }
    std::vector<std::string> stored;
    for (const E& event : appended_after(1)) stored.emplace_back(event.kind_name());
    EXPECT_EQ(stored, c.stored);
    // A stored reply is the scope's from then on; an unstored one leaves
    // its text to the interruption record.
    const bool reply_stored = c.held && !c.broken_log;
    EXPECT_EQ(controller_.assistant_draft()->get(),
              reply_stored ? std::nullopt : std::optional<std::string>("reading"));
    // The history gains the reply alone: one user message plus the reply makes 2, even when an
    // invocation was stored along with it.
    EXPECT_EQ(history.size(), reply_stored ? 2u : 1u);
    if (reply_stored) {
      EXPECT_EQ(history.back(), reply);
    }
    auto sent = rx.try_recv();
    // Listeners hear of a saved message only if it was stored, so the failing case must send
    // nothing.
    EXPECT_EQ(static_cast<bool>(sent), reply_stored);
    if (sent) {
      EXPECT_EQ(sent->value, RuntimeEvent::Variant(saved));
    }
  }
}

// --- Failure record ---

TEST_F(TurnRecordsTest, FailureRecordSendsThenAppendsAndReturnsTheMessageAlone) {
  auto [tx, rx] = runtime_event_channel();
  const Error e = record_error_and_fail(session_, tx, "chat history too large", kRecordChildTrace);
  // The chain has a single entry, so no further context is wrapped around the message.
  EXPECT_EQ(e.chain(), std::vector<std::string>{"chat history too large"});
  EXPECT_EQ(rx.try_recv()->value,
            RuntimeEvent::Variant(RuntimeEvent::Error{"chat history too large", kRecordChildTrace}));
  const auto events = session_.load_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(as<E::Error>(events[0]).message, "chat history too large");
  EXPECT_EQ(as<E::Error>(events[0]).trace, kRecordChildTrace);
}

TEST_F(TurnRecordsTest, FailureRecordWithoutListenerStillAppends) {
  auto [tx, rx] = runtime_event_channel();
  { auto gone = std::move(rx); }
  // The receiver was moved into a scope that has ended, so nobody listens any more. That must not
  // keep the error out of the log.
  const Error e = record_error_and_fail(session_, tx, "turn timed out", std::nullopt);
  EXPECT_STREQ(e.what(), "turn timed out");
  const auto events = session_.load_events();
  ASSERT_EQ(events.size(), 1u);
  // The time cannot be known beforehand, so it is copied from the stored event; the message and
  // the missing trace are what is compared.
  EXPECT_EQ(as<E::Error>(events[0]), (E::Error{as<E::Error>(events[0]).at, "turn timed out", std::nullopt}));
}

TEST_F(TurnRecordsTest, FailureRecordWhoseAppendFailsReturnsTheFailureNotTheAppendError) {
  break_log();
  auto [tx, rx] = runtime_event_channel();
  const Error e = record_error_and_fail(session_, tx, "stream failed", kRecordTrace);
  EXPECT_EQ(e.chain(), std::vector<std::string>{"stream failed"});
  // The event still arrives although the append failed, so a listener learns of the failure even
  // when the disk does not take it.
  EXPECT_EQ(rx.try_recv()->value, RuntimeEvent::Variant(RuntimeEvent::Error{"stream failed", kRecordTrace}));
}

// --- Interruption record ---

TEST_F(TurnRecordsTest, InterruptWhileStreamingSavesTheDraftUntrimmed) {
  given({user_event("hi", kRecordTrace)});
  controller_.assistant_draft()->append("  partial answer\n");
  controller_.record_shutdown_interrupt(session_);

  const auto added = appended_after(1);
  ASSERT_EQ(added.size(), 2u);
  const auto& saved = as<E::AssistantMessage>(added[0]);
  // The leading blanks and the final newline are kept, so the record holds just what had been
  // streamed.
  EXPECT_EQ(saved.content, "  partial answer\n");
  EXPECT_TRUE(saved.tool_calls.empty());
  EXPECT_TRUE(saved.protocol_recoveries.empty());
  EXPECT_EQ(saved.finish_reason, "interrupted");
  // No trace is set although the user message had one: the trace comes from an unanswered call,
  // and there is none here.
  EXPECT_EQ(saved.trace, std::nullopt);
  const auto& closing = as<E::TurnInterrupted>(added[1]);
  EXPECT_TRUE(closing.interrupted_call_ids.empty());
  EXPECT_EQ(closing.trace, std::nullopt);
  // An emptied slot keeps the same text from being saved again by a later record.
  EXPECT_EQ(controller_.assistant_draft()->get(), std::nullopt);
}

TEST_F(TurnRecordsTest, ABlankDraftIsDroppedAndTheSlotEmptied) {
  // The text includes a no-break space, so the check for a blank draft must know more than ASCII
  // whitespace.
  controller_.assistant_draft()->replace(" \n\u00a0\n");
  controller_.record_shutdown_interrupt(session_);
  const auto added = appended_after(0);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(as<E::TurnInterrupted>(added[0]).interrupted_call_ids.empty());
  EXPECT_EQ(controller_.assistant_draft()->get(), std::nullopt);
}

TEST_F(TurnRecordsTest, InterruptDuringAToolCallAppendsTheRepairWithOneClosingRecord) {
  given({user_event("hi", kRecordTrace), tool_call_event("call_1", kRecordChildTrace)});
  controller_.record_shutdown_interrupt(session_);

  const auto added = appended_after(2);
  ASSERT_EQ(added.size(), 2u);
  // The open call gets a failed result, so that no invocation in the log is left without an
  // answer.
  const auto& stub = as<E::ToolResult>(added[0]);
  EXPECT_EQ(stub.call_id, "call_1");
  EXPECT_FALSE(stub.success);
  const auto& closing = as<E::TurnInterrupted>(added[1]);
  EXPECT_EQ(closing.interrupted_call_ids, std::vector<std::string>{"call_1"});
  // The closing record takes the trace of the open call, not the root trace of the user message.
  EXPECT_EQ(closing.trace, kRecordChildTrace);
}

TEST_F(TurnRecordsTest, ADraftCutOffWithACallIsSavedBeforeTheOneClosingRecord) {
  given({user_event("hi", kRecordTrace), tool_call_event("call_1", kRecordChildTrace)});
  controller_.assistant_draft()->append("partial");
  controller_.record_shutdown_interrupt(session_);

  const auto added = appended_after(2);
  std::vector<std::string> kinds;
  for (const auto& event : added) kinds.emplace_back(event.kind_name());
  // The result for the open call comes first, then the saved draft, then the closing record. Both
  // repairs share that one closing record, which has to be last.
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_result", "assistant_message", "turn_interrupted"}));
  EXPECT_EQ(as<E::TurnInterrupted>(added.back()).trace, kRecordChildTrace);
}

TEST_F(TurnRecordsTest, OnlyCallsWithoutAResultAnywhereAreNamed) {
  // Calls are matched to results by id across the whole log. The result for "reused" therefore
  // also covers its second invocation, although it was written before it.
  given({
      tool_call_event("reused"), tool_result_event("reused"),
      tool_call_event("reused"),  // answered earlier under the same id
      tool_call_event("open_1"), tool_call_event("open_2"),
      tool_call_event("open_2"),  // one id on two invocations
  });
  controller_.record_shutdown_interrupt(session_);
  const auto added = appended_after(6);
  // An assertion, because back() on an empty list is undefined.
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(sorted(as<E::TurnInterrupted>(added.back()).interrupted_call_ids),
            (std::vector<std::string>{"open_1", "open_2"}));
  const auto stubs = std::count_if(added.begin(), added.end(),
                                   [](const E& e) { return std::holds_alternative<E::ToolResult>(e.value); });
  // One stub for "open_1" and one for "open_2": its two invocations share an id and so a single
  // result.
  EXPECT_EQ(stubs, 2);
}

TEST_F(TurnRecordsTest, RecordingTwiceAddsAClosingRecordButNotTheDraftAgain) {
  controller_.assistant_draft()->append("answer");
  controller_.record_shutdown_interrupt(session_);
  // The first call saved the draft and emptied the slot, so this one adds only its closing record:
  // one message and two closings make 3.
  controller_.record_shutdown_interrupt(session_);
  const auto added = appended_after(0);
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].kind_name(), "assistant_message");
  EXPECT_EQ(added[1].kind_name(), "turn_interrupted");
  EXPECT_EQ(added[2].kind_name(), "turn_interrupted");
}

TEST_F(TurnRecordsTest, AnUnreadableLogLeavesTheDraftInItsSlot) {
  controller_.assistant_draft()->append("answer");
  break_log();
  // The failure to read the log must reach the caller rather than be swallowed.
  EXPECT_FALSE(error_of([&] { controller_.record_shutdown_interrupt(session_); }).full_text().empty());
  // The slot may be emptied only after the draft is stored. Clearing it earlier would lose the
  // text here, as it was never written.
  EXPECT_EQ(controller_.assistant_draft()->get(), "answer");
}

}  // namespace
}  // namespace kelvane::controller
