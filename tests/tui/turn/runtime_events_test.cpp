/*
 * Checks what a TuiState looks like after controller events are applied to it: transcript entries,
 * status, stage, selection, scrolling and the turn summary. Order matters, because the draft, the
 * pending tools and the tool output entry carry over from one event to the next. The selection is
 * kept twice, as a raw position among the entries and the live row, and as a row of the Events
 * list; the tests compare the second with a fresh search of the built rows. The functions that
 * bound tool output, write the summary text and judge draft text are also called directly, without
 * a state.
 */
#include "tui/turn/runtime_events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controller/runtime_event.hpp"
#include "tui/view/inspector.hpp"

namespace kelvane::tui {
namespace {

using Event = controller::RuntimeEvent;

// The root and child traces share their first field and differ in the second and the last. Tests
// that depend on the scope of an event choose between the two.
session::ExecutionTrace root_trace() {
  return session::ExecutionTrace{"tree-1", std::nullopt, std::nullopt, 0};
}

session::ExecutionTrace child_trace() {
  return session::ExecutionTrace{"tree-1", std::string("child-1"), std::nullopt, 1};
}

// A state in the middle of a turn, with one earlier entry.
TuiState running_turn() {
  TuiState state;
  // The user prompt case also ends in an entry titled "You", so it is the body that tells the new
  // entry from this one.
  state.push_transcript_entry(plain_entry("You", "earlier"));
  state.turn.active = true;
  return state;
}

std::vector<std::string> titles(const TuiState& state) {
  std::vector<std::string> out;
  for (const auto& entry : state.transcript.entries) out.push_back(entry.title);
  return out;
}

// The details travel as JSON text under a "details" key, so the state has to parse them again.
// Passing {} for them makes a JSON null, which gives the document {"details":null}. The call id is
// the same for each event built here, so tests that need other ids, or text that is not JSON,
// build the event themselves.
Event tool_finished(std::string name, bool success, std::string summary, nlohmann::json details) {
  nlohmann::json document = {{"details", std::move(details)}};
  return Event::ToolFinished{"c1",        std::move(name), success, std::move(summary), document.dump(),
                             root_trace()};
}

// The request id stays unset, which lets a test check that a missing id does not overwrite a known
// one. An absent summary and a blank one are different inputs, so both can be passed.
Event progress_event(std::optional<std::string> status, std::optional<std::string> queue_summary,
                     std::string message) {
  Event::Progress p;
  p.status = std::move(status);
  p.queue_summary = std::move(queue_summary);
  p.message = std::move(message);
  p.trace = root_trace();
  return p;
}

// The id is derived from the name, "bash" giving "id-bash", so two calls in one message stay
// distinct as long as their names differ.
session::ToolCallRecord call(std::string name) { return session::ToolCallRecord{"id-" + name, name, {}}; }

// What one event leaves behind in a running turn: the newest entry, the
// status and the stage.
TEST(RuntimeEvents, EachKindsEntryStatusAndStage) {
  // One event and what it must leave behind; the title and body are those of the last entry, which
  // need not be a stage entry. A context handle, for example, ends on its own entry although the
  // stage is Running.
  struct Case {
    const char* name;
    Event event;
    std::string last_title;
    std::string last_body;
    std::string status;
    TurnStage stage;
  };
  // Idle in the stage column of the two cancel requests and the failed cancel means that the stage
  // was left alone: FailedCancellationLeavesTheTurnRunning sees the same events keep Running. The
  // tool finished row carries text that is not JSON, a failure and an empty summary, and must
  // still get its entry and a status ending in a colon and a space.
  const Case cases[] = {
      {"user prompt", Event::UserPrompt{"hi"}, "You", "hi", "waiting for model", TurnStage::Idle},
      {"model request", Event::ModelRequestStarted{3, root_trace()}, "Turn stage: running",
       "Model pass 3 started.", "model request 3", TurnStage::Running},
      {"delta", Event::AssistantDelta{"Hel", root_trace()}, "Turn stage: running",
       "Assistant output is streaming.", "streaming assistant response", TurnStage::Running},
      {"draft sync", Event::AssistantDraftSync{"Hello", root_trace()}, "Turn stage: running",
       "Assistant output is streaming.", "idle", TurnStage::Running},
      {"tool calls", Event::AssistantToolCalls{{"bash", "read_file"}, root_trace()}, "Turn stage: tooling",
       "The assistant requested bash, read_file.", "assistant requested bash, read_file", TurnStage::Tooling},
      {"progress", progress_event(std::nullopt, std::nullopt, "connecting"), "Turn stage: running",
       "connecting", "connecting", TurnStage::Running},
      {"protocol repair", Event::ProtocolRepair{"missing tool result", root_trace()}, "Protocol repair",
       "missing tool result", "missing tool result", TurnStage::Idle},
      {"message saved", Event::AssistantMessageSaved{"Done.", {}, std::nullopt, root_trace()},
       "Turn stage: finalizing", "Assistant response saved. Finalizing the turn.", "assistant replied",
       TurnStage::Finalizing},
      {"tool started", Event::ToolStarted{"c1", "bash", root_trace()}, "Turn stage: tooling",
       "Running tool `bash`.", "running bash", TurnStage::Tooling},
      {"tool finished", Event::ToolFinished{"c1", "read_file", false, "", "not json", root_trace()},
       "Turn stage: running", "Tool `read_file` finished. Resuming the turn.",
       "completed read_file: ", TurnStage::Running},
      {"tool output", Event::ToolOutputChunk{"c1", "bash", "stderr", "oops\n", root_trace()},
       "Tool output (bash)", "stderr stream:\noops\n", "streaming stderr from bash", TurnStage::Idle},
      {"approval requested", Event::ApprovalRequested{"c1", "bash", "run ls", root_trace()},
       "Turn stage: tooling", "Approval is required for `bash`.", "approval required for bash",
       TurnStage::Tooling},
      {"approval granted", Event::ApprovalResolved{"c1", "bash", true, root_trace()}, "Turn stage: tooling",
       "Approval granted for `bash`.", "approved bash", TurnStage::Tooling},
      {"approval denied", Event::ApprovalResolved{"c1", "bash", false, root_trace()}, "Turn stage: running",
       "Approval denied for `bash`. Returning control to the model.", "denied bash", TurnStage::Running},
      {"cancel requested with id", Event::CancellationRequested{"req_1", std::nullopt}, "Cancel requested",
       "Request: req_1", "cancel requested", TurnStage::Idle},
      {"cancel requested without id", Event::CancellationRequested{std::nullopt, std::nullopt},
       "Cancel requested", "No remote request id was available yet.", "cancel requested", TurnStage::Idle},
      {"cancel acknowledged", Event::CancellationResolved{"req_1", true, "HTTP 200", std::nullopt},
       "Cancel acknowledged", "Request: req_1\nHTTP 200", "cancel acknowledged", TurnStage::Failed},
      {"cancel failed", Event::CancellationResolved{std::nullopt, false, "HTTP 500", std::nullopt},
       "Cancel failed", "Request: unavailable\nHTTP 500", "cancel failed", TurnStage::Idle},
      {"context handle", Event::ContextHandleCreated{"h1", "file", 2048, root_trace()}, "Context handle",
       "Created h1\nKind: file\nSize: 2048 bytes", "created context handle h1", TurnStage::Running},
      {"recursive started",
       Event::RecursiveCallStarted{"rc1", session::RecursiveCallMode::Execute, {"h1", "h2"}, root_trace()},
       "Recursive call started", "Call: rc1\nMode: Execute\nSelected handles: h1, h2",
       "running recursive child rc1", TurnStage::Running},
      {"recursive started without handles",
       Event::RecursiveCallStarted{"rc1", session::RecursiveCallMode::Analysis, {}, root_trace()},
       "Recursive call started", "Call: rc1\nMode: Analysis\nSelected handles: none",
       "running recursive child rc1", TurnStage::Running},
      {"recursive finished", Event::RecursiveCallFinished{"rc1", false, "", {"h1"}, root_trace()},
       "Recursive call finished", "Call: rc1\nStatus: failed\n\nSummary: ", "recursive child rc1 completed",
       TurnStage::Running},
      {"turn complete", Event::TurnComplete{"stop", root_trace()}, "Turn summary",
       "Status: stop\nChanged paths: none\nCommands: none\nFailed tools: none\nApprovals: none\n"
       "Queued prompts remaining: 0",
       "stop", TurnStage::Completed},
      {"error", Event::Error{"HTTP 401", std::nullopt}, "Error", "HTTP 401", "error", TurnStage::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, because a draft, stage or pending tool left by one event would
    // change what the next one produces.
    TuiState state = running_turn();
    state.apply_runtime_event(c.event);
    // Fatal, because the lines below call back on the entries.
    ASSERT_FALSE(state.transcript.entries.empty());
    EXPECT_EQ(state.transcript.entries.back().title, c.last_title);
    EXPECT_EQ(state.transcript.entries.back().body, c.last_body);
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(state.turn.stage, c.stage);
  }
}

TEST(RuntimeEvents, EntriesCarryTheEventsTraceAndHandles) {
  TuiState state = running_turn();
  // A user prompt has no trace of its own, so its entry must have none either.
  state.apply_runtime_event(Event::UserPrompt{"hi"});
  EXPECT_EQ(state.transcript.entries.back().trace, std::nullopt);

  state.apply_runtime_event(
      Event::RecursiveCallStarted{"rc1", session::RecursiveCallMode::Analysis, {}, child_trace()});
  EXPECT_EQ(state.transcript.entries.back().trace, child_trace());
  EXPECT_TRUE(state.transcript.entries.back().handle_ids.empty());
  EXPECT_EQ(state.turn.active_child, "rc1");

  // The handle event names a single handle, and its entry lists just that one, although a
  // recursive call is running at this point.
  state.apply_runtime_event(Event::ContextHandleCreated{"h9", "file", 1, child_trace()});
  EXPECT_EQ(state.transcript.entries.back().handle_ids, std::vector<std::string>{"h9"});

  // The ids come back in the order of the event, h9 before h8, not sorted. Finishing the call also
  // clears the active child that its start had set.
  state.apply_runtime_event(Event::RecursiveCallFinished{"rc1", true, "ok", {"h9", "h8"}, child_trace()});
  EXPECT_EQ(state.transcript.entries.back().handle_ids, (std::vector<std::string>{"h9", "h8"}));
  EXPECT_EQ(state.turn.active_child, std::nullopt);

  // Cancellation entries take the remembered trace of the latest traced event.
  state.apply_runtime_event(Event::CancellationRequested{"req_7", std::nullopt});
  EXPECT_EQ(state.transcript.entries.back().trace, std::nullopt);
  EXPECT_TRUE(state.turn.cancel_requested);
  EXPECT_EQ(state.turn.request_id, "req_7");
}

TEST(RuntimeEvents, ProgressStatusAndStage) {
  // The status line and the stage entry's body are checked apart, since for a queued request they
  // are worded differently.
  struct Case {
    const char* name;
    Event event;
    std::string status;
    TurnStage stage;
    std::string stage_body;
  };
  // The status line is the status, a colon and a detail, where the detail is the queue summary or,
  // if that is blank, the message: "running" with " " and "warming up" gives "running: warming
  // up". Without a status the detail stands alone. In both rows with a real summary the stage is
  // Queued, even where no status says so; the blank summaries lead to Running.
  const Case cases[] = {
      {"queued with a summary", progress_event("queued", "3 ahead", "waiting"), "queued: 3 ahead",
       TurnStage::Queued,
       "The request is queued because no runnable node is available yet. Queue state: 3 ahead."},
      {"status without summary", progress_event("running", " ", "warming up"), "running: warming up",
       TurnStage::Running, "warming up"},
      {"no status, blank summary", progress_event(std::nullopt, "  ", "connecting"), "connecting",
       TurnStage::Running, "connecting"},
      {"no status, summary", progress_event(std::nullopt, "2 ahead", "x"), "2 ahead", TurnStage::Queued,
       "The request is queued because no runnable node is available yet. Queue state: 2 ahead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = running_turn();
    // Set before the event so that an overwrite by the event's missing id would show.
    state.turn.request_id = "req_old";
    state.apply_runtime_event(c.event);
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(state.turn.stage, c.stage);
    EXPECT_EQ(state.transcript.entries.back().body, c.stage_body);
    ASSERT_TRUE(state.turn.live_progress.has_value());
    // An absent request id keeps the one already known.
    EXPECT_EQ(state.turn.request_id, "req_old");
  }

  TuiState state = running_turn();
  Event with_id = progress_event(std::nullopt, std::nullopt, "m");
  // std::get throws if the variant holds another kind; progress_event always puts a Progress in
  // it. The id must then turn up in two places, the turn itself and its live progress.
  std::get<Event::Progress>(with_id.value).request_id = "req_9";
  state.apply_runtime_event(with_id);
  EXPECT_EQ(state.turn.request_id, "req_9");
  EXPECT_EQ(state.turn.live_progress->request_id, "req_9");
}

TEST(RuntimeEvents, LiveProgressIsClearedByOtherEventsSaveTheListedOnes) {
  // Each case starts from a state that has just received a progress report. The rows that expect
  // it to be kept also prove that there was something to clear.
  const auto with_progress = [] {
    TuiState state = running_turn();
    state.apply_runtime_event(progress_event("queued", std::nullopt, "m"));
    return state;
  };
  struct Case {
    const char* name;
    Event event;
    bool kept;
  };
  // The blank and the non-blank draft sync form a pair: only the one with text counts as output
  // that replaces the progress display. The two cancel results differ likewise, since a failed
  // cancel leaves the turn going and an acknowledged one ends it.
  const Case cases[] = {
      {"delta", Event::AssistantDelta{"x", root_trace()}, false},
      {"blank draft sync", Event::AssistantDraftSync{" ", root_trace()}, true},
      {"draft sync", Event::AssistantDraftSync{"x", root_trace()}, false},
      {"cancel requested", Event::CancellationRequested{std::nullopt, std::nullopt}, true},
      {"cancel failed", Event::CancellationResolved{std::nullopt, false, "", std::nullopt}, true},
      {"cancel acknowledged", Event::CancellationResolved{std::nullopt, true, "", std::nullopt}, false},
      {"tool output", Event::ToolOutputChunk{"c", "bash", "stdout", "x", root_trace()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = with_progress();
    state.apply_runtime_event(c.event);
    EXPECT_EQ(state.turn.live_progress.has_value(), c.kept);
  }
}

TEST(RuntimeEvents, BlankDraftSyncEmptiesTheDraftAndLeavesTheStage) {
  // Pending tools change only the status that is expected; the draft, the stage and the number of
  // entries must come out the same in both runs.
  for (const bool tools_pending : {false, true}) {
    SCOPED_TRACE(tools_pending);
    TuiState state = running_turn();
    state.apply_runtime_event(Event::AssistantDelta{"Hello", root_trace()});
    // Written straight into the state, because an event that announces the tool would change the
    // status as well, and the last check depends on the status left by the delta.
    if (tools_pending) state.turn.pending_tool_names = {"bash"};
    // A sync with text would move the stage to Running, so starting from Tooling makes an unwanted
    // change visible.
    state.turn.stage = TurnStage::Tooling;
    const std::size_t entries = state.transcript.entries.size();
    state.apply_runtime_event(Event::AssistantDraftSync{" \n", root_trace()});
    // The draft becomes the blank text exactly as received; it is not normalised to an empty
    // string.
    EXPECT_EQ(state.turn.draft_text, " \n");
    EXPECT_EQ(state.turn.stage, TurnStage::Tooling);
    EXPECT_EQ(state.transcript.entries.size(), entries);
    // With tools pending, the status set by the delta stays. Without them the sync replaces it
    // with a waiting message.
    EXPECT_EQ(state.status, tools_pending ? "streaming assistant response" : "waiting for model output");
  }
}

TEST(RuntimeEvents, SavedMessageWithBlankContentAndTwoCalls) {
  TuiState state = running_turn();
  state.apply_runtime_event(Event::AssistantDelta{"draft", root_trace()});
  state.apply_runtime_event(Event::AssistantMessageSaved{
      " \n", {call("bash"), call("read_file")}, std::string("tool_calls"), root_trace()});
  // The "Turn stage: running" entry comes from the delta and stays. Blank content with calls gives
  // an entry titled "Assistant tool request" in place of "Assistant", and the tooling stage entry
  // follows it.
  EXPECT_EQ(titles(state), (std::vector<std::string>{"You", "Turn stage: running", "Assistant tool request",
                                                     "Turn stage: tooling"}));
  EXPECT_EQ(state.transcript.entries.back().body, "Tool request recorded for bash, read_file.");
  EXPECT_EQ(state.turn.pending_tool_names, (std::vector<std::string>{"bash", "read_file"}));
  EXPECT_EQ(state.turn.draft_text, "");
  // The finish reason is used as the status when there is one. Without one the status is
  // "assistant replied", as the table of event kinds shows.
  EXPECT_EQ(state.status, "tool_calls");

  // Content is kept as received, untrimmed.
  state.apply_runtime_event(Event::AssistantMessageSaved{" Done. ", {}, std::nullopt, root_trace()});
  // The second to last entry, because saving a message without calls appends the finalizing stage
  // entry after the answer.
  EXPECT_EQ(state.transcript.entries[state.transcript.entries.size() - 2].title, "Assistant");
  EXPECT_EQ(state.transcript.entries[state.transcript.entries.size() - 2].body, " Done. ");
}

TEST(RuntimeEvents, DeniedApprovalClearsPendingToolsAndIsSummarised) {
  TuiState state = running_turn();
  // No tool call event comes first: the approval request alone must make the tool pending.
  state.apply_runtime_event(Event::ApprovalRequested{"c1", "bash", "ls", root_trace()});
  EXPECT_EQ(state.turn.pending_tool_names, std::vector<std::string>{"bash"});
  state.apply_runtime_event(Event::ApprovalResolved{"c1", "bash", false, root_trace()});
  EXPECT_TRUE(state.turn.pending_tool_names.empty());
  // The summary keeps the decision after the pending list has been emptied, so the end of the turn
  // can still report it.
  EXPECT_EQ(state.turn.summary.approvals, std::vector<std::string>{"denied bash"});
}

TEST(RuntimeEvents, FailedCancellationLeavesTheTurnRunning) {
  TuiState state = running_turn();
  // Gives the turn a stage and a model pass, so that the checks after the failed cancel have
  // values that could be lost.
  state.apply_runtime_event(Event::ModelRequestStarted{1, root_trace()});
  state.apply_runtime_event(Event::CancellationRequested{"req_1", std::nullopt});
  state.apply_runtime_event(Event::CancellationResolved{"req_1", false, "HTTP 500", std::nullopt});
  EXPECT_TRUE(state.turn.active);
  // The flag outlives the failure: the user's wish to cancel still stands although the request did
  // not succeed.
  EXPECT_TRUE(state.turn.cancel_requested);
  EXPECT_EQ(state.turn.stage, TurnStage::Running);
  EXPECT_EQ(state.turn.model_pass, 1u);
  EXPECT_EQ(state.turn.summary.cancellation, "failed: HTTP 500");

  // A second result without a new request. It ends the turn, clears the flag and the request id,
  // and replaces the failure noted in the summary instead of adding to it.
  state.apply_runtime_event(Event::CancellationResolved{"req_1", true, "HTTP 200", std::nullopt});
  EXPECT_FALSE(state.turn.active);
  EXPECT_FALSE(state.turn.cancel_requested);
  EXPECT_EQ(state.turn.request_id, std::nullopt);
  EXPECT_EQ(state.turn.summary.cancellation, "acknowledged: HTTP 200");
}

TEST(RuntimeEvents, ErrorMovesTheFocusToTheTranscript) {
  TuiState state = running_turn();
  // Set explicitly to something other than the transcript, so that the move is visible whatever
  // the default focus is.
  state.view.focus = Focus::Composer;
  state.apply_runtime_event(Event::Error{"boom", root_trace()});
  EXPECT_EQ(state.view.focus, Focus::Transcript);
  EXPECT_EQ(state.transcript.entries.back().trace, root_trace());
}

TEST(RuntimeEvents, EndOfTurnResetsTheTurnAndLetsTheTaskRunOn) {
  std::atomic<bool> go{false};
  TuiState state = running_turn();
  // The task cannot finish by itself: it loops until the flag is set or a stop is requested. It is
  // therefore still running when the turn ends.
  state.turn.task = task::spawn([&go](std::stop_token stop) {
    while (!go && !stop.stop_requested()) std::this_thread::yield();
  });
  // TurnComplete empties the task field, so the token has to be taken now to see later whether a
  // stop was requested.
  const std::stop_token token = state.turn.task->stop_token();
  // From here to the queued progress, the state is filled with a cancel flag, a request id, a
  // model pass, a draft, tool output and live progress, so that the checks after the turn's end do
  // not pass on defaults.
  state.turn.cancel_requested = true;
  state.turn.request_id = "req_1";
  state.apply_runtime_event(Event::ModelRequestStarted{2, root_trace()});
  state.apply_runtime_event(Event::AssistantDelta{"partial", root_trace()});
  state.apply_runtime_event(Event::ToolOutputChunk{"c", "bash", "stdout", "x", root_trace()});
  state.apply_runtime_event(progress_event("queued", std::nullopt, "m"));

  // The child trace does not hold back the reset of the turn. What it does change, the remembered
  // child and handles, is checked in the next test.
  state.apply_runtime_event(Event::TurnComplete{std::nullopt, child_trace()});
  EXPECT_FALSE(state.turn.active);
  EXPECT_FALSE(state.turn.cancel_requested);
  EXPECT_FALSE(state.turn.task.has_value());
  // Dropping the task from the state must not ask it to stop.
  EXPECT_FALSE(token.stop_requested());
  EXPECT_EQ(state.turn.draft_text, "");
  EXPECT_EQ(state.turn.model_pass, std::nullopt);
  EXPECT_EQ(state.turn.live_progress, std::nullopt);
  EXPECT_EQ(state.turn.active_tool, std::nullopt);
  EXPECT_EQ(state.turn.output_entry_index, std::nullopt);
  EXPECT_EQ(state.turn.stage_entry_index, std::nullopt);
  EXPECT_EQ(state.turn.last_stage, TurnStage::Queued);
  EXPECT_EQ(state.turn.tool_output, "");
  // Without a finish reason the status before the event is the status word.
  EXPECT_EQ(state.status, "queued: m");
  // The summary entry uses the same fallback as the status line, which still holds the text of the
  // last progress report, "queued" joined to the message "m".
  EXPECT_TRUE(state.transcript.entries.back().body.starts_with("Status: queued: m\n"));
  // No stop was requested, so this flag is what lets the task leave its loop.
  go = true;
}

TEST(RuntimeEvents, TurnCompleteOfTheRootScopeForgetsTheChild) {
  // The same trace starts the call and completes the turn. With the root trace both the child and
  // its handles are forgotten; with the child trace both are kept.
  for (const auto& [trace, child_kept] : {std::pair{root_trace(), false}, std::pair{child_trace(), true}}) {
    TuiState state = running_turn();
    state.apply_runtime_event(
        Event::RecursiveCallStarted{"rc1", session::RecursiveCallMode::Analysis, {"h"}, trace});
    state.apply_runtime_event(Event::TurnComplete{"stop", trace});
    EXPECT_EQ(state.turn.active_child.has_value(), child_kept);
    EXPECT_EQ(state.turn.handle_ids.empty(), !child_kept);
  }
}

// --- Following the turn ---

TEST(RuntimeEvents, FollowRuleMovesOnlyASelectionAtTheNewestEntryOrTheLiveRow) {
  // The selection is a raw position: 0 to 2 are the three entries and 3, one past them, is the
  // live row.
  struct Case {
    const char* name;
    std::size_t selection;  // in a transcript of three entries
    Event event;
    std::size_t expected;
  };
  // The events that move the selection append one stage entry, which makes four entries and puts
  // the live row at 4. A selection on the newest entry, 2, therefore jumps to 4, and one on the
  // live row, 3, goes to 4 to stay on that row. Positions 0 and 1 are older entries and must not
  // change.
  const Case cases[] = {
      {"older entry stays", 0, Event::AssistantDelta{"x", root_trace()}, 0},
      {"newest entry moves", 2, Event::AssistantDelta{"x", root_trace()}, 4},
      {"live row stays on it", 3, Event::AssistantDelta{"x", root_trace()}, 4},
      {"model pass, newest entry", 2, Event::ModelRequestStarted{1, root_trace()}, 4},
      {"model pass, older entry", 1, Event::ModelRequestStarted{1, root_trace()}, 1},
      {"tool calls, newest entry", 2, Event::AssistantToolCalls{{"bash"}, root_trace()}, 4},
      {"draft sync, older entry", 0, Event::AssistantDraftSync{"x", root_trace()}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state;
    for (const char* title : {"You", "Assistant", "You"})
      state.push_transcript_entry(plain_entry(title, "b"));
    state.turn.active = true;
    state.transcript.raw_selection = c.selection;
    // Offsets other than zero, so that a reset would show. They stay as they are even in the cases
    // where the selection moves.
    state.transcript.scroll = 7;
    state.transcript.inspector_scroll = 9;
    state.apply_runtime_event(c.event);
    EXPECT_EQ(state.transcript.raw_selection, c.expected);
    EXPECT_EQ(state.transcript.scroll, 7);
    EXPECT_EQ(state.transcript.inspector_scroll, 9);
  }
}

// --- Events selection ---

// The row of the Events list holding the selected position, found by
// searching the built rows.
std::size_t row_holding_selection(const TuiState& state) {
  const std::vector<NavigatorTarget> rows = state.navigator_targets();
  // Returning here also protects the next line: with no positions at all, subtracting one from the
  // unsigned count would wrap round.
  if (rows.empty()) return 0;
  // A selection past the end counts as the last position, which is the clamping expected of the
  // state as well.
  const std::size_t position = std::min(state.transcript.raw_selection, state.raw_position_count() - 1);
  // An entry row holds one position and a group row holds several. A row of any other kind is
  // taken for the live row, and it matches only the position just past the last entry.
  for (std::size_t row = 0; row < rows.size(); ++row) {
    if (const auto* entry = std::get_if<NavigatorEntryTarget>(&rows[row])) {
      if (entry->index == position) return row;
    } else if (const auto* group = std::get_if<NavigatorGroupTarget>(&rows[row])) {
      if (std::find(group->indices.begin(), group->indices.end(), position) != group->indices.end())
        return row;
    } else if (position == state.transcript.entries.size()) {
      return row;
    }
  }
  // Every position should have a row, so reaching this point is a failure. It is recorded without
  // ending the test, because a function with a return value cannot use a fatal assertion.
  ADD_FAILURE() << "no row holds position " << position;
  return 0;
}

// 'f' an entry with a row of its own, 'b' a background entry.
TuiState state_of_pattern(std::string_view pattern, bool turn_active) {
  TuiState state;
  for (const char kind : pattern) {
    // Only the title differs between the two kinds, and it is what makes an entry a background
    // one. The pattern "fbbf" gives four entries with background ones at 1 and 2.
    state.push_transcript_entry(plain_entry(kind == 'b' ? "Tool invocation (x)" : "You", "b"));
  }
  state.turn.active = turn_active;
  return state;
}

TEST(EventsSelection, EveryPositionSelectsTheRowHoldingIt) {
  // The patterns place background entries at the start, in the middle, at the end, alone and side
  // by side, since each arrangement shifts the rows against the raw positions differently. The
  // empty pattern covers a transcript without entries.
  for (const std::string_view pattern : {"", "f", "b", "bb", "fbbf", "bfb", "ffbbbfbf", "bbfbb"}) {
    for (const bool turn_active : {false, true}) {
      TuiState state = state_of_pattern(pattern, turn_active);
      // Runs two past the last entry: for "f" it tries 0, the entry, then 1, the live row if the
      // turn is active, and 2, which is out of range in either case and has to be clamped.
      for (std::size_t raw = 0; raw <= pattern.size() + 1; ++raw) {
        SCOPED_TRACE(std::string(pattern) + (turn_active ? " live, " : ", ") + std::to_string(raw));
        state.transcript.raw_selection = raw;
        // No pattern here yields that many rows, so a sync that left the field untouched would
        // fail the check.
        state.transcript.navigator_selection = 99;
        state.sync_navigator_selection_with_raw();
        EXPECT_EQ(state.transcript.navigator_selection, row_holding_selection(state));
      }
    }
  }
}

// A streamed turn keeps the selection on the row of its position after every
// report, whether it follows the turn or stays on an older entry.
TEST(EventsSelection, StreamedReportsKeepTheSelectionOnItsRow) {
  // The burst mixes events that append entries, such as the first output chunk, with one that does
  // not, the blank draft sync. Rows have to be right after both.
  const std::vector<Event> burst = {
      Event::ModelRequestStarted{1, root_trace()},
      Event::AssistantDelta{"a", root_trace()},
      Event::AssistantDelta{"b", root_trace()},
      Event::AssistantDraftSync{" ", root_trace()},
      Event::AssistantDraftSync{"ab", root_trace()},
      Event::AssistantToolCalls{{"bash"}, root_trace()},
      Event::ToolStarted{"c1", "bash", root_trace()},
      Event::ToolOutputChunk{"c1", "bash", "stdout", "x", root_trace()},
      Event::ToolFinished{"c1", "bash", true, "ok", "{}", root_trace()},
      Event::ModelRequestStarted{2, root_trace()},
      Event::AssistantDelta{"c", root_trace()},
  };
  // The pattern below has six entries, so 0 and 2 are older ones, 5 is the newest and 6 is the
  // live row. The first two should stay put while the others follow the turn.
  for (const std::size_t selection : {0u, 2u, 5u, 6u}) {
    SCOPED_TRACE(selection);
    TuiState state = state_of_pattern("fbfbbf", true);
    state.transcript.raw_selection = selection;
    // The raw selection was written directly, so the Events row has to be brought in line before
    // the first event.
    state.sync_navigator_selection_with_raw();
    for (const Event& event : burst) {
      state.apply_runtime_event(event);
      // Checked after each event, since a row that was wrong for a moment could be put right by a
      // later event and go unnoticed.
      EXPECT_EQ(state.transcript.navigator_selection, row_holding_selection(state));
    }
  }
}

// After a tool call the next model pass streams in view: the selection that
// the tool's result took follows the stage entry appended after it, then the
// live row with the new draft. One the user moved back stays there.
TEST(RuntimeEvents, TheDraftOfEveryModelPassIsFollowed) {
  // A complete tool pass: model output, a saved message with a call, the tool's start, its output
  // and its result. The turn is left ready for another model request.
  const std::vector<Event> first_pass = {
      Event::ModelRequestStarted{1, root_trace()},
      Event::AssistantDelta{"Let me run it.", root_trace()},
      Event::AssistantMessageSaved{"Let me run it.", {call("bash")}, std::string("tool_calls"), root_trace()},
      Event::ToolStarted{"c1", "bash", root_trace()},
      Event::ToolOutputChunk{"c1", "bash", "stdout", "ok\n", root_trace()},
      tool_finished("bash", true, "exit 0", {}),
  };
  // The answer is split over two deltas, so the text searched for below exists only if both were
  // added to the same draft.
  const std::vector<Event> second_pass = {
      Event::ModelRequestStarted{2, root_trace()},
      Event::AssistantDelta{"The command", root_trace()},
      Event::AssistantDelta{" passed.", root_trace()},
  };
  for (const bool user_moved : {false, true}) {
    SCOPED_TRACE(user_moved ? "the user moved the selection back" : "the selection was left alone");
    for (const bool events_shown : {false, true}) {
      SCOPED_TRACE(events_shown ? "Events shown" : "Events hidden");
      TuiState state = running_turn();
      // Toggled before any event, so that the whole sequence runs with the Events list in the
      // chosen state.
      if (events_shown) state.toggle_navigator();
      for (const Event& event : first_pass) state.apply_runtime_event(event);
      // Confirms the starting point: the tool's result was followed by a stage entry, the one the
      // selection has to follow.
      ASSERT_EQ(state.transcript.entries.back().title, "Turn stage: running");
      if (user_moved) {
        // Stands in for the user going back to the first entry. Assigning the raw position does
        // not update the Events row, hence the sync after it.
        state.transcript.raw_selection = 0;
        state.sync_navigator_selection_with_raw();
      }
      for (const Event& event : second_pass) {
        state.apply_runtime_event(event);
        EXPECT_EQ(state.transcript.navigator_selection, row_holding_selection(state));
      }
      if (user_moved) {
        EXPECT_EQ(state.transcript.raw_selection, 0u);
        // The remaining checks are about the live row, which is not selected in this case.
        continue;
      }
      EXPECT_EQ(state.transcript.raw_selection, state.transcript.entries.size());  // the live row
      EXPECT_TRUE(state.selection_streams());
      const PaneContent shown = selected_entry_content_with_options(state, true);
      // A line is stored as a list of spans, and the text looked for may be split between them.
      // Each line is therefore joined before it is searched.
      const bool draft_shown =
          std::any_of(shown.lines.begin(), shown.lines.end(), [](const StyledLine& line) {
            std::string text;
            for (const StyledSpan& span : line) text += span.text;
            return text.find("The command passed.") != std::string::npos;
          });
      EXPECT_TRUE(draft_shown);
    }
  }
}

// --- Where a turn leaves the selection ---

// A whole turn as the controller reports it, applied in one go; the
// selection it ends on, and the summary still added after the answer.
TEST(RuntimeEvents, ACompletedTurnLeavesTheSelectionOnItsAnswer) {
  // Each message saved through this helper has the finish reason "stop", even one with tool calls.
  // What tells an answer from words before a call can therefore only be the calls, the content and
  // the trace.
  const auto saved = [](std::string content, std::vector<session::ToolCallRecord> calls,
                        session::ExecutionTrace trace) {
    return Event::AssistantMessageSaved{std::move(content), std::move(calls), std::string("stop"),
                                        std::move(trace)};
  };
  // The body is compared only if the expected title is "Assistant"; the rows that end on the
  // summary leave it empty.
  struct Case {
    const char* name;
    std::vector<Event> turn;
    std::string selected_body;  // of the entry the selection ends on
    std::string selected_title;
  };
  // To be selected at the end, a message has to have text, no tool calls and the root trace. In
  // the third case the first message has a call and the last one is blank, so the selection falls
  // to the summary; in the fourth the only message belongs to a child.
  const Case cases[] = {
      {"a short answer",
       {Event::ModelRequestStarted{1, root_trace()}, Event::AssistantDelta{"Hi there", root_trace()},
        saved("Hi there", {}, root_trace())},
       "Hi there",
       "Assistant"},
      {"read, patch, test, then the answer",
       {Event::ModelRequestStarted{1, root_trace()}, saved("Let me look.", {call("read_file")}, root_trace()),
        Event::ToolStarted{"c1", "read_file", root_trace()}, tool_finished("read_file", true, "read", {}),
        Event::ModelRequestStarted{2, root_trace()}, saved("", {call("apply_patch")}, root_trace()),
        Event::ToolStarted{"c2", "apply_patch", root_trace()}, tool_finished("apply_patch", true, "ok", {}),
        Event::ModelRequestStarted{3, root_trace()}, saved("", {call("bash")}, root_trace()),
        Event::ToolStarted{"c3", "bash", root_trace()},
        Event::ToolOutputChunk{"c3", "bash", "stdout", "ok 1\n", root_trace()},
        tool_finished("bash", true, "exit 0", {}), Event::ModelRequestStarted{4, root_trace()},
        saved("Fixed and tested.", {}, root_trace())},
       "Fixed and tested.",
       "Assistant"},
      {"words before a tool call are no answer",
       {saved("Let me look.", {call("read_file")}, root_trace()),
        tool_finished("read_file", true, "read", {}), saved(" ", {}, root_trace())},
       "",
       "Turn summary"},
      {"a recursive child's answer is not the turn's",
       {saved("child says", {}, child_trace())},
       "",
       "Turn summary"},
  };
  // Each turn runs with the Events list hidden and shown, because showing it must not change which
  // entry the selection ends on.
  for (const bool events_shown : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (events_shown ? ", Events shown" : ""));
      TuiState state;
      if (events_shown) state.toggle_navigator();
      state.apply_runtime_event(Event::UserPrompt{"fix it"});
      state.turn.active = true;
      for (const Event& event : c.turn) state.apply_runtime_event(event);
      // The completion must bring this back to 0, so that the answer is shown from its top;
      // starting at 0 would prove nothing.
      state.transcript.scroll = 3;
      state.apply_runtime_event(Event::TurnComplete{"stop", root_trace()});

      ASSERT_EQ(state.transcript.entries.back().title, "Turn summary");
      // The live row would be a position equal to the number of entries. After the turn the
      // selection must be on a real entry, and the index below relies on it.
      ASSERT_LT(state.transcript.raw_selection, state.transcript.entries.size());
      const TranscriptEntry& selected = state.transcript.entries[state.transcript.raw_selection];
      EXPECT_EQ(selected.title, c.selected_title);
      if (c.selected_title == "Assistant") {
        EXPECT_EQ(selected.body, c.selected_body);
        EXPECT_LT(state.transcript.raw_selection,
                  state.transcript.entries.size() - 1);  // the summary comes after it
      }
      EXPECT_EQ(state.transcript.navigator_selection, row_holding_selection(state));
      EXPECT_EQ(state.transcript.scroll, 0);
      EXPECT_TRUE(state.transcript.follow);
    }
  }
}

TEST(RuntimeEvents, AFailedTurnKeepsTheSelectionOnItsError) {
  TuiState state = running_turn();
  state.apply_runtime_event(
      Event::AssistantMessageSaved{"partial", {}, std::nullopt, root_trace()});  // an answer, then a failure
  state.apply_runtime_event(Event::Error{"boom", std::nullopt});
  EXPECT_EQ(state.transcript.entries[state.transcript.raw_selection].title, "Error");
  // The saved message had met the conditions for an answer, so its index was there to be cleared.
  // Left in place, it would point at an answer for a turn that failed.
  EXPECT_FALSE(state.turn.answer_entry_index);
}

TEST(RuntimeEvents, AnErrorEntryListsTheCausesUnderItsMessage) {
  // Without causes the body is the message alone, with no trailing line break. Otherwise each
  // cause gets its own "Caused by:" line in the order given, so two causes make a body of three
  // lines.
  const struct {
    const char* name;
    std::vector<std::string> causes;
    std::string body;
  } cases[] = {
      {"no causes", {}, "load model catalog for Kelvane readiness preflight"},
      {"a chain",
       {"GET http://127.0.0.1:9/v1/models",
        "Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused"},
       "load model catalog for Kelvane readiness preflight\n"
       "Caused by: GET http://127.0.0.1:9/v1/models\n"
       "Caused by: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = running_turn();
    state.apply_runtime_event(
        Event::Error{"load model catalog for Kelvane readiness preflight", std::nullopt, c.causes});
    EXPECT_EQ(state.transcript.entries.back().title, "Error");
    EXPECT_EQ(state.transcript.entries.back().body, c.body);
  }
}

// --- Following a growing selection ---

TEST(FollowingTheSelection, OnlyTheLiveRowAndTheRunningToolsOutputGrow) {
  TuiState state = running_turn();  // "You", live row
  state.apply_runtime_event(Event::AssistantDelta{"a", root_trace()});
  // The selection began on the newest entry, so the first delta took it to the live row, one past
  // the last entry.
  EXPECT_EQ(state.transcript.raw_selection, state.transcript.entries.size());
  EXPECT_TRUE(state.selection_streams());

  state.apply_runtime_event(Event::ToolStarted{"c1", "bash", root_trace()});
  state.apply_runtime_event(Event::ToolOutputChunk{"c1", "bash", "stdout", "x\n", root_trace()});
  // The chunk was the last event and appended its own entry, so that entry is at the end. The
  // index is kept for returning to it later.
  const std::size_t output = state.transcript.entries.size() - 1;
  EXPECT_EQ(state.transcript.raw_selection, output);  // the new output entry is selected
  EXPECT_TRUE(state.selection_streams());
  // Showing the Events list folds the entry into a group row. Whether the selection grows has to
  // depend on the entry, not on the row that shows it.
  state.toggle_navigator();  // in its background group
  EXPECT_TRUE(state.selection_streams());
  state.toggle_navigator();

  // The tool is still running here, so this shows that a running turn alone is not enough: an
  // entry that has stopped changing does not stream.
  state.transcript.raw_selection = 0;
  EXPECT_FALSE(state.selection_streams());
  state.transcript.raw_selection = output;
  state.apply_runtime_event(tool_finished("bash", true, "exit 0", {}));
  // Selected a second time, because finishing the tool appends a stage entry and a selection on
  // the newest entry follows it. Without this the check would look at a different position.
  state.transcript.raw_selection = output;
  EXPECT_FALSE(state.selection_streams());  // the tool has finished
}

TEST(FollowingTheSelection, ScrollingStopsItAndMovingTheSelectionOrEndResumesIt) {
  TuiState state = running_turn();
  state.toggle_navigator();
  state.view.focus = Focus::Transcript;  // with Events shown, the arrows scroll
  state.apply_runtime_event(Event::AssistantDelta{"a", root_trace()});
  ASSERT_TRUE(state.transcript.follow);

  // The offset is already 0 and cannot go lower, yet the key press alone must stop the following.
  state.handle_vertical_navigation(-1);  // no screen known: from the offset as it was
  EXPECT_FALSE(state.transcript.follow);
  EXPECT_EQ(state.transcript.scroll, 0);
  state.apply_runtime_event(Event::AssistantDelta{"b", root_trace()});
  EXPECT_FALSE(state.transcript.follow);  // more text does not undo the user's scroll

  // The argument false goes to the end and resumes following; true goes to the beginning, offset
  // 0, and stops it.
  state.handle_edge_navigation(false);
  EXPECT_TRUE(state.transcript.follow);
  EXPECT_EQ(state.transcript.scroll, kScrollEnd);
  state.handle_edge_navigation(true);
  EXPECT_FALSE(state.transcript.follow);
  EXPECT_EQ(state.transcript.scroll, 0);

  state.view.focus = Focus::Events;
  // With the focus on Events the same key moves the selection instead of scrolling, and a changed
  // selection is followed again.
  state.handle_vertical_navigation(-1);  // another row
  EXPECT_TRUE(state.transcript.follow);
  state.view.focus = Focus::Transcript;
  // Paging stops the following once more, so that the change checked after the next entry can only
  // come from pushing it.
  state.handle_page_navigation(10);
  EXPECT_FALSE(state.transcript.follow);
  state.push_transcript_entry(plain_entry("Protocol repair", "x"));
  EXPECT_TRUE(state.transcript.follow);
}

// --- Tool output ---

TEST(RuntimeEvents, ToolOutputEntryIsRewrittenPerRunAndAppendedAfterIt) {
  TuiState state = running_turn();
  state.apply_runtime_event(Event::ToolStarted{"c1", "bash", root_trace()});
  state.apply_runtime_event(Event::ToolOutputChunk{"c1", "bash", "stdout", "a\n", root_trace()});
  // Remembered to tell a rewrite of this entry from a new one: the second chunk must leave the
  // number of entries as it is.
  const std::size_t output_index = state.transcript.entries.size() - 1;
  state.apply_runtime_event(Event::ToolOutputChunk{"c1", "bash", "stderr", "b\n", root_trace()});
  EXPECT_EQ(state.transcript.entries.size(), output_index + 1);
  // The text of both streams is kept in order of arrival, but the heading names only the stream of
  // the latest chunk, here stderr although "a" came from stdout.
  EXPECT_EQ(state.transcript.entries[output_index].body, "stderr stream:\na\nb\n");

  // The result closes the run: the active tool is cleared, and output that arrives after it no
  // longer belongs to the old entry.
  state.apply_runtime_event(Event::ToolFinished{"c1", "bash", true, "ok", "{}", root_trace()});
  EXPECT_EQ(state.turn.active_tool, std::nullopt);
  // A late chunk starts a new entry with only itself, and the tool runs again.
  state.apply_runtime_event(Event::ToolOutputChunk{"c1", "bash", "stdout", "late", root_trace()});
  EXPECT_NE(state.transcript.entries.size() - 1, output_index);
  EXPECT_EQ(state.transcript.entries.back().body, "stdout stream:\nlate");
  EXPECT_EQ(state.turn.active_tool, "bash");

  // A stale index (the transcript was replaced) appends anew.
  state.transcript.entries.resize(1);
  state.apply_runtime_event(Event::ToolOutputChunk{"c1", "bash", "stdout", "!", root_trace()});
  EXPECT_EQ(titles(state), (std::vector<std::string>{"You", "Tool output (bash)"}));
  // The remembered index now points at the new entry, which follows "You" at position 0.
  EXPECT_EQ(state.turn.output_entry_index, 1u);
}

TEST(ToolOutputBound, CutsTheBeginningAtACharacterStart) {
  const std::string marker(kToolOutputTruncatedMarker);
  // The existing text may itself be over the limit, so a case can exercise the cut with an empty
  // chunk.
  struct Case {
    const char* name;
    std::string existing;
    std::string chunk;
    std::string expected;
  };
  // The limit applies to the text that is kept; the marker comes on top of it. The longest result
  // is therefore the limit plus the length of the marker.
  const std::string full(kToolOutputLimit, 'a');
  // "é" is two bytes: one more byte than the limit would cut inside it.
  const std::string accented = "\xC3\xA9" + std::string(kToolOutputLimit - 1, 'b');
  // In the third case, the text is one byte over, and dropping one byte would leave the second
  // half of the two-byte character. That byte goes too, leaving the limit less one. In the fourth
  // the "x" is the byte to drop, the cut lands on a character start and the full limit is kept.
  const Case cases[] = {
      {"exactly the limit", full.substr(1), "a", full},
      {"one byte over drops the first", full, "z", marker + full.substr(1) + "z"},
      {"cut inside a character moves on", accented, "", marker + std::string(kToolOutputLimit - 1, 'b')},
      {"cut at a character start keeps it", "x\xC3\xA9" + std::string(kToolOutputLimit - 2, 'b'), "",
       marker + "\xC3\xA9" + std::string(kToolOutputLimit - 2, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output = c.existing;
    append_bounded_tool_output(output, c.chunk);
    EXPECT_EQ(output.size(), c.expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two very long strings; the size
    // check before it gives the useful numbers.
    EXPECT_TRUE(output == c.expected);
  }
}

TEST(ToolOutputBound, TheMarkerCountsTowardsTheNextBound) {
  std::string output(kToolOutputLimit, 'a');
  // This gives the marker, the limit less one of "a", and "b". After "c" the text is one byte
  // longer than limit and marker together, so the cut removes the old marker and one more "a". A
  // new marker then goes in front, which is why markers do not pile up.
  append_bounded_tool_output(output, "b");
  append_bounded_tool_output(output, "c");
  EXPECT_EQ(output.size(), kToolOutputLimit + kToolOutputTruncatedMarker.size());
  // The earlier marker was cut away with the text it stood before.
  EXPECT_TRUE(output.starts_with(std::string(kToolOutputTruncatedMarker) + "aaa"));
  EXPECT_TRUE(output.ends_with("bc"));
}

// --- Turn summary ---

TEST(TurnSummary, BashCommandsWithTheirOutcome) {
  // The details are what the bash tool reports, and the commands are the texts the summary should
  // hold after that one result.
  struct Case {
    const char* name;
    nlohmann::json details;
    std::vector<std::string> commands;
  };
  // The outcome in brackets is the timeout if there was one, otherwise the exit code, otherwise
  // "completed"; a risk follows after a comma. Command and risk are trimmed, so " make " becomes
  // "make" and " high " becomes "high". A blank command is left out altogether.
  const Case cases[] = {
      {"timed out wins over the exit code",
       {{"command", " make "}, {"timed_out", true}, {"exit_code", 0}},
       {"make (timed out)"}},
      {"negative exit code", {{"command", "ls"}, {"exit_code", -1}}, {"ls (exit -1)"}},
      {"neither", {{"command", "ls"}}, {"ls (completed)"}},
      {"with risk", {{"command", "rm x"}, {"exit_code", 0}, {"risk", " high "}}, {"rm x (exit 0, high)"}},
      {"blank command", {{"command", "  "}, {"exit_code", 0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = running_turn();
    state.apply_runtime_event(tool_finished("bash", true, "ok", c.details));
    EXPECT_EQ(state.turn.summary.commands, c.commands);
  }
}

TEST(TurnSummary, ChangedPathsAndFailedTools) {
  TuiState state = running_turn();
  // A single path is trimmed, so " b.txt " is stored as "b.txt". The patch below names the same
  // file again, and the set keeps it once.
  state.apply_runtime_event(tool_finished("write_file", true, "ok", {{"path", " b.txt "}}));
  // A rename touches two files, so both the old and the new name count as changed.
  state.apply_runtime_event(tool_finished("rename_file", true, "ok", {{"from", "a.txt"}, {"to", "c.txt"}}));
  // Items of a path list are taken as they are, " d " keeping its spaces, and the number among
  // them is skipped instead of failing the whole list.
  state.apply_runtime_event(tool_finished("apply_multi_patch", true, "ok", {{"paths", {" d ", 3, "b.txt"}}}));
  state.apply_runtime_event(tool_finished("read_file", false, "no such file", {{"path", "z"}}));
  // Details that cannot be parsed must not lose the failure. It is listed with its empty summary,
  // which leaves the colon and space at the end.
  state.apply_runtime_event(Event::ToolFinished{"c", "write_file", false, "", "not json", root_trace()});
  EXPECT_EQ(state.turn.summary.changed_paths, (std::set<std::string>{" d ", "a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(state.turn.summary.failed_tools,
            (std::vector<std::string>{"read_file: no such file", "write_file: "}));
  // A new prompt starts the summary afresh.
  state.apply_runtime_event(Event::UserPrompt{"again"});
  EXPECT_EQ(state.turn.summary, TurnSummaryState{});
}

TEST(TurnSummary, EntryTextListsEightPathsAndCountsTheRest) {
  TurnSummaryState summary;
  // Inserts the eight names "a" to "h", exactly as many as are listed in full, so no count of
  // further paths appears yet.
  for (char c = 'a'; c < 'i'; ++c) summary.changed_paths.insert(std::string(1, c));
  EXPECT_EQ(turn_summary_text(summary, "stop", 2),
            "Status: stop\nChanged paths: a, b, c, d, e, f, g, h\nCommands: none\nFailed tools: none\n"
            "Approvals: none\nQueued prompts remaining: 2");
  // The set is sorted and "0" comes before the letters, so the new path heads the list and "h" is
  // the one pushed out: nine paths, eight shown, "1 more".
  summary.changed_paths.insert("0");
  // Commands have a smaller bound than paths: of seven, five are shown and two are counted.
  summary.commands = {"1", "2", "3", "4", "5", "6", "7"};
  // The cancellation line appears only when there is something to report, and it stands before the
  // count of queued prompts.
  summary.cancellation = "acknowledged: ok";
  EXPECT_EQ(
      turn_summary_text(summary, "", 0),
      "Status: \nChanged paths: 0, a, b, c, d, e, f, g, ... 1 more\nCommands: 1, 2, 3, 4, 5, ... 2 more\n"
      "Failed tools: none\nApprovals: none\nCancellation: acknowledged: ok\nQueued prompts remaining: 0");
}

TEST(TurnSummary, LatestSummaryEntryIsTheNewest) {
  TuiState state = running_turn();
  // A transcript with entries but no summary gives a null pointer, so a caller has to check the
  // result before using it.
  EXPECT_EQ(state.transcript.latest_turn_summary_entry(), nullptr);
  // The queue is not touched by the user prompt event below, although it has the same text. The
  // second summary therefore still counts one prompt.
  state.composer.queued_prompts = {"next"};
  state.apply_runtime_event(Event::TurnComplete{"stop", root_trace()});
  state.apply_runtime_event(Event::UserPrompt{"next"});
  state.apply_runtime_event(Event::TurnComplete{"length", root_trace()});
  // Pushed last, with a title that differs only in its capital letter. It must not be taken for a
  // summary, so the search has to pass over it to the one before.
  state.push_transcript_entry(plain_entry("turn summary", "other"));
  ASSERT_NE(state.transcript.latest_turn_summary_entry(), nullptr);
  EXPECT_TRUE(state.transcript.latest_turn_summary_entry()->body.starts_with("Status: length\n"));
  EXPECT_TRUE(state.transcript.latest_turn_summary_entry()->body.ends_with("Queued prompts remaining: 1"));
}

TEST(DraftText, VisibleUnlessBlankOrOpeningLikeAToolCall) {
  // Puts ordinary text in front of something that looks like a tool call. It shows that such a
  // mark hides a draft only at its opening.
  const std::string prose(48, 'p');
  struct Case {
    std::string text;
    bool visible;
  };
  // Leading spaces do not save a draft that opens with a tool tag. JSON openings are matched
  // closely: {"content" hides the draft, while a space after the brace leaves it visible. Short
  // text such as "ok" is shown at once and not held back until more arrives.
  const Case cases[] = {
      {" \t\n", false},
      {"[TOOL: bash]", false},
      {"  <tool_call>", false},
      {"{\"content\": \"x\"}", false},
      {"{\"tool_calls\":[]}", false},
      {"{ \"content\": \"x\"}", true},
      {"Hello", true},
      {"ok", true},
      {prose + "[tool", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_visible_draft_text(c.text), c.visible);
  }
}

}  // namespace
}  // namespace kelvane::tui
