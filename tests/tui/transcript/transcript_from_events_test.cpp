/*
 * Checks the conversion of a stored session log into the transcript entries shown when a session
 * is reopened. A table feeds single events through the conversion and compares title, body, trace,
 * handle ids and diff. Later tests use several events at once, to compare tool entries with those
 * of the shared builders and to show that log order is kept. The last test goes one level up and
 * checks that a new state holds the same entries and selects the last one.
 */
#include "tui/transcript/transcript_from_events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tui/state.hpp"
#include "tui/transcript/entry_builders.hpp"

namespace kelvane::tui {
namespace {

using StoredEvent = session::SessionEvent;

// Depth 1 with a call id, so an entry that keeps this trace shows the prefix "[d1 rc_1]" in its
// heading.
const session::ExecutionTrace kTrace{"tree", "rc_1", std::string("rc_0"), 1};

// Holds the two texts that differ from entry to entry; what holds for a whole event is kept in
// MappingCase.
struct ShownEntry {
  std::string title;
  std::string body;
};

// One stored event and what it must become. An empty entries list means that the event leaves
// nothing in the transcript.
struct MappingCase {
  const char* name;
  StoredEvent event;
  std::vector<ShownEntry> entries;
  // Whether the entries carry the event's trace (kTrace).
  bool traced;
  // Compared with every entry of the event. The default lets rows without handles leave it out, so
  // they also check that no ids appear.
  std::vector<std::string> handle_ids = {};
};

// The exit code follows the flag, 0 for success and 2 for failure, so the stored run does not
// contradict itself.
repo_profile::VerificationRun stored_verification(bool success) {
  repo_profile::VerificationRun run;
  run.command = "make test";
  run.success = success;
  run.exit_code = success ? 0 : 2;
  run.duration_ms = 15;
  run.stdout_summary = "ok";
  return run;
}

// Each row passes its event alone, so a mapping that depended on a neighbouring event would show
// up as a failure.
std::vector<MappingCase> mapping_cases() {
  // The keys are written with "path" first on purpose: nlohmann::json sorts object keys, so the
  // expected body starts with "limit". It also uses an indent of two spaces.
  const nlohmann::json args = nlohmann::json::parse(R"({"path":"a.txt","limit":3})");
  // Message texts pass through untrimmed, yet an answer of white space without calls gives no
  // entry. A model is shown as "Old (m-old)" when its name adds something, and as the bare id when
  // the name is blank or equals the id. A missing reason reads "not provided", while an empty one
  // stays empty. Some stored data is left out of the body, such as the recursive call's "q" and
  // the suggested skill's "hidden". Rows marked false are event kinds built without a trace, so
  // their entries must have none.
  return {
      {"user", StoredEvent::UserMessage{{}, "  hi\nthere ", kTrace}, {{"You", "  hi\nthere "}}, true},
      {"assistant_text",
       StoredEvent::AssistantMessage{{}, "\nAnswer ", {}, {}, {}, kTrace},
       {{"Assistant", "\nAnswer "}},
       true},
      {"assistant_blank_no_calls", StoredEvent::AssistantMessage{{}, " \n\t", {}, {}, {}, kTrace}, {}, true},
      {"tool_invocation",
       StoredEvent::ToolInvocation{{}, "c1", "read_file", args, kTrace},
       {{"Tool invocation (read_file)", "{\n  \"limit\": 3,\n  \"path\": \"a.txt\"\n}"}},
       true},
      {"output_chunk",
       StoredEvent::ToolOutputChunk{{}, "c1", "bash", "stderr", "oops\n  x", kTrace},
       {{"Tool output (bash)", "stderr stream:\noops\n  x"}},
       true},
      {"recursive_started_no_handles",
       StoredEvent::RecursiveCallStarted{
           {}, "rc_1", std::nullopt, 1, session::RecursiveCallMode::Analysis, "q", {}, kTrace},
       {{"Recursive call started", "Call: rc_1\nMode: Analysis\nSelected handles: none"}},
       true},
      {"recursive_started_handles",
       StoredEvent::RecursiveCallStarted{
           {}, "rc_1", std::nullopt, 1, session::RecursiveCallMode::Execute, "q", {"a", "b"}, kTrace},
       {{"Recursive call started", "Call: rc_1\nMode: Execute\nSelected handles: a, b"}},
       true,
       {"a", "b"}},
      {"recursive_finished_ok",
       StoredEvent::RecursiveCallFinished{{}, "rc_1", std::nullopt, 1, true, "found it", {"h1"}, {}, kTrace},
       {{"Recursive call finished", "Call: rc_1\nStatus: ok\n\nSummary: found it"}},
       true,
       {"h1"}},
      {"recursive_finished_failed",
       StoredEvent::RecursiveCallFinished{{}, "rc_1", std::nullopt, 1, false, "", {}, {}, kTrace},
       {{"Recursive call finished", "Call: rc_1\nStatus: failed\n\nSummary: "}},
       true},
      {"context_handle",
       StoredEvent::ContextHandleCreated{{}, "h7", "file_slice", 4096, {}, std::nullopt, kTrace},
       {{"Context handle", "Created h7\nKind: file_slice\nSize: 4096 bytes"}},
       true,
       {"h7"}},
      {"model_changed_names",
       StoredEvent::ModelChanged{{}, "m-old", std::string("Old"), "m-new", std::string("New")},
       {{"Model changed", "Previous: Old (m-old)\nCurrent: New (m-new)"}},
       false},
      {"model_changed_ids_only",
       StoredEvent::ModelChanged{{}, "m-old", std::string("m-old"), "m-new", std::string("  ")},
       {{"Model changed", "Previous: m-old\nCurrent: m-new"}},
       false},
      {"interaction_mode",
       StoredEvent::InteractionModeChanged{
           {}, config::InteractionMode::Plan, config::InteractionMode::Review},
       {{"Interaction mode changed", "Previous: plan\nCurrent: review"}},
       false},
      {"busy_input_mode",
       StoredEvent::BusyInputModeChanged{{}, config::BusyInputMode::Queue, config::BusyInputMode::Interrupt},
       {{"Busy input mode changed", "Previous: queue\nCurrent: interrupt"}},
       false},
      {"queued_prompt",
       StoredEvent::QueuedPrompt{{}, "next please"},
       {{"Queued prompt", "next please"}},
       false},
      {"memory_suggested_reason",
       StoredEvent::MemorySuggested{{}, "s1", "project", "use tabs", std::string(""), kTrace},
       {{"Memory suggested", "Suggestion: s1\nTarget: project\nReason: \nuse tabs"}},
       true},
      {"memory_suggested_no_reason",
       StoredEvent::MemorySuggested{{}, "s1", "user", "x", std::nullopt, kTrace},
       {{"Memory suggested", "Suggestion: s1\nTarget: user\nReason: not provided\nx"}},
       true},
      {"memory_applied",
       StoredEvent::MemoryApplied{{}, "m1", "project", "use tabs"},
       {{"Memory saved", "Memory: m1\nTarget: project\nuse tabs"}},
       false},
      {"memory_rejected",
       StoredEvent::MemoryRejected{{}, "s1", "user"},
       {{"Memory rejected", "Suggestion: s1\nTarget: user"}},
       false},
      {"skill_loaded",
       StoredEvent::SkillLoaded{{}, "deploy", "Deploy it", kTrace},
       {{"Skill loaded", "deploy\nDeploy it"}},
       true},
      {"skill_suggested",
       StoredEvent::SkillSuggested{{}, "deploy", "Deploy it", "hidden", std::string("often"), kTrace},
       {{"Skill suggested", "deploy\nDeploy it\nReason: often"}},
       true},
      {"skill_saved",
       StoredEvent::SkillSaved{{}, "deploy", "/s/deploy.md"},
       {{"Skill saved", "deploy\n/s/deploy.md"}},
       false},
      {"skill_rejected", StoredEvent::SkillRejected{{}, "deploy"}, {{"Skill rejected", "deploy"}}, false},
      {"run_lifecycle",
       StoredEvent::RunLifecycle{{}, "r1", "done", "all good"},
       {{"Run lifecycle", "Run: r1\nStatus: done\nall good"}},
       false},
      {"turn_summary",
       StoredEvent::TurnSummary{{}, "completed", "Status: completed\nChanged paths: none", kTrace},
       {{"Turn summary", "Status: completed\nChanged paths: none"}},
       true},
      {"approval_approved",
       StoredEvent::ApprovalResolved{{}, "c1", "bash", true, "ran ls", kTrace},
       {{"Approval approved", "ran ls"}},
       true},
      {"approval_denied",
       StoredEvent::ApprovalResolved{{}, "c1", "bash", false, "no", kTrace},
       {{"Approval denied", "no"}},
       true},
      {"repo_profile_loaded",
       StoredEvent::RepoProfileLoaded{{}, "/repo", "id1", 4},
       {{"Repo profile loaded", "/repo\nWorkflow commands: 4"}},
       false},
      {"repo_profile_updated",
       StoredEvent::RepoProfileUpdated{{}, "/repo", "id1", 0},
       {{"Repo profile updated", "/repo\nWorkflow commands: 0"}},
       false},
      {"agentic_artifact",
       StoredEvent::AgenticArtifactCreated{{}, "a1", "plan", "The plan", "three steps"},
       {{"Agentic plan", "The plan\nArtifact: a1\nthree steps"}},
       false},
      {"workstream",
       StoredEvent::AgenticWorkstreamUpdated{{}, "w1", "running", "halfway"},
       {{"Workstream", "w1\nStatus: running\nhalfway"}},
       false},
      {"cancel_requested_id",
       StoredEvent::CancellationRequested{{}, std::string("req_9"), kTrace},
       {{"Cancel requested", "Request: req_9"}},
       true},
      {"cancel_requested_no_id",
       StoredEvent::CancellationRequested{{}, std::nullopt, kTrace},
       {{"Cancel requested", "No remote request id was available yet."}},
       true},
      {"cancel_acknowledged",
       StoredEvent::CancellationResolved{{}, true, "stopped", std::string("req_9"), kTrace},
       {{"Cancel acknowledged", "Request: req_9\nstopped"}},
       true},
      {"cancel_failed_no_id",
       StoredEvent::CancellationResolved{{}, false, "http 500", std::nullopt, kTrace},
       {{"Cancel failed", "Request: unavailable\nhttp 500"}},
       true},
      {"error", StoredEvent::Error{{}, "boom\n at x", kTrace}, {{"Error", "boom\n at x"}}, true},
      {"turn_interrupted_three",
       StoredEvent::TurnInterrupted{{}, {"a", "b", "c"}, kTrace},
       {{"Turn Interrupted", "3 orphan tool call(s) repaired"}},
       true},
      {"turn_interrupted_none",
       StoredEvent::TurnInterrupted{{}, {}, kTrace},
       {{"Turn Interrupted", "0 orphan tool call(s) repaired"}},
       true},
      {"session_closed", StoredEvent::SessionClosed{{}, "quit"}, {{"Session Closed", "quit"}}, false},
  };
}

// Runs the table; tool requests, tool results and verification runs are left to the next test,
// which compares them with their builders.
TEST(TranscriptFromEvents, EachStoredKindGivesItsEntries) {
  for (const MappingCase& c : mapping_cases()) {
    SCOPED_TRACE(c.name);
    // The span views the row's own event without copying it. That is valid because the loop keeps
    // the vector returned by mapping_cases alive until it ends.
    const std::vector<TranscriptEntry> entries = transcript_from_events(std::span(&c.event, 1));
    // Must hold before the loop indexes both lists by the same i. For the blank answer both sizes
    // are 0, so this is the row's whole check and its traced flag is not reached.
    ASSERT_EQ(entries.size(), c.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].title, c.entries[i].title);
      EXPECT_EQ(entries[i].body, c.entries[i].body);
      EXPECT_EQ(entries[i].handle_ids, c.handle_ids);
      // No row changes a file, so a diff here would be wrong; the apply_patch call below covers
      // the case that has one.
      EXPECT_EQ(entries[i].diff, std::nullopt);
      if (c.traced) {
        // The whole trace is compared, not just its depth, so every field has to survive the
        // conversion.
        EXPECT_EQ(entries[i].trace, kTrace);
      } else {
        EXPECT_EQ(entries[i].trace, std::nullopt);
      }
    }
  }
}

// Comparing with the builders' own output ties restored entries to them, so their wording can
// change without edits here.
TEST(TranscriptFromEvents, ToolCallsUseTheSharedBuilders) {
  // Two calls in one message must give one request entry, not two. The first carries a patch, so
  // that its invocation has a diff to show.
  const std::vector<session::ToolCallRecord> calls{
      {"c1", "apply_patch", nlohmann::json::parse(R"({"patch":"--- a\n+++ b\n"})")},
      {"c2", "read_file", nlohmann::json::parse(R"({"path":"x"})")}};
  const repo_profile::VerificationRun run = stored_verification(false);
  // Five events become six entries. The message with empty text gives just its request, while
  // "Doing it" gives two: the answer and, after it, the request for its calls.
  const std::vector<StoredEvent> events{
      StoredEvent::AssistantMessage{{}, "", calls, {}, {}, kTrace},
      StoredEvent::AssistantMessage{{}, "Doing it", calls, {}, {}, std::nullopt},
      StoredEvent::ToolInvocation{{}, "c1", "apply_patch", calls[0].arguments, kTrace},
      StoredEvent::ToolResult{
          {}, "c1", "read_file", true, R"({"summary":"read","details":{"lines":2}})", kTrace},
      StoredEvent::VerificationRun{{}, run, kTrace},
  };
  const std::vector<TranscriptEntry> entries = transcript_from_events(events);
  // Stops the test before the fixed indices 0 to 5 are used.
  ASSERT_EQ(entries.size(), 6u);
  // Whole entries are compared, so the title, body and trace of the request are covered at once.
  EXPECT_EQ(entries[0], tool_request_entry(calls, kTrace));
  EXPECT_EQ(entries[1].title, "Assistant");
  // The same calls without a trace: the request takes the scope of its own message, not that of
  // the one before it.
  EXPECT_EQ(entries[2], tool_request_entry(calls, std::nullopt));
  EXPECT_EQ(entries[3].title, "Tool invocation (apply_patch)");
  // The expected diff comes from the same name and arguments as the stored invocation.
  EXPECT_EQ(entries[3].diff, tool_call_diff("apply_patch", calls[0].arguments));
  // Without this, two missing diffs would compare equal above and the check would prove nothing.
  EXPECT_TRUE(entries[3].diff.has_value());
  EXPECT_EQ(entries[4],
            tool_result_entry("read_file", true, R"({"summary":"read","details":{"lines":2}})", kTrace));
  // A recursive-scope tool result shows the depth prefix; the verification
  // run of the same scope does not.
  EXPECT_EQ(entries[4].heading(), "[d1 rc_1] Tool result (read_file)");
  // The builder receives the run and no trace, so the scope stored with the event is lost and the
  // heading below has no prefix.
  EXPECT_EQ(entries[5], verification_transcript_entry(run));
  EXPECT_EQ(entries[5].heading(), "Verification failed");
}

// Root and child events are interleaved on purpose: grouping by scope, or moving a result next to
// its invocation, would change the list of headings.
TEST(TranscriptFromEvents, KeepsLogOrderWithoutMergingOrPairing) {
  const session::ExecutionTrace child{"tree", "rc_1", std::nullopt, 1};
  // The result has the same call id as the invocation, but a child question stands between them
  // and must stay there. Its output is not JSON and still has to give an entry.
  const std::vector<StoredEvent> events{
      StoredEvent::UserMessage{{}, "root question", std::nullopt},
      StoredEvent::ToolInvocation{{}, "c1", "bash", nlohmann::json::object(), child},
      StoredEvent::UserMessage{{}, "child question", child},
      StoredEvent::ToolResult{{}, "c1", "bash", false, "not json", child},
      StoredEvent::AssistantMessage{{}, "root answer", {}, {}, {}, std::nullopt},
  };
  std::vector<std::string> headings;
  // Headings are enough for this check, as they show both the kind of entry and, through the
  // prefix, its scope.
  for (const TranscriptEntry& entry : transcript_from_events(events)) headings.push_back(entry.heading());
  EXPECT_EQ(headings, (std::vector<std::string>{"You", "[d1 rc_1] Tool invocation (bash)", "[d1 rc_1] You",
                                                "[d1 rc_1] Tool result (bash)", "Assistant"}));
  // An empty log is valid input and gives an empty transcript.
  EXPECT_TRUE(transcript_from_events({}).empty());
}

// The summary uses the first body line, which is empty when the answer starts with a line feed. An
// Assistant entry does not fall back to its title as an Event does, so the summary stays empty.
TEST(TranscriptFromEvents, LeadingLineFeedOfAnAnswerIsKeptSoItsSummaryIsEmpty) {
  const StoredEvent event = StoredEvent::AssistantMessage{{}, "\nText", {}, {}, {}, std::nullopt};
  const std::vector<TranscriptEntry> entries = transcript_from_events(std::span(&event, 1));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].navigator_summary(), "");
}

// Builds the state from a log, as for a reopened session, and checks that its transcript is filled
// and the selection placed at the end.
TEST(TranscriptFromEvents, StateBuiltFromEventsSelectsTheLastEntry) {
  // The id is set and the other metadata fields keep their defaults, as the checks below do not
  // depend on them.
  session::SessionMetadata metadata;
  metadata.id = "abc";
  const std::vector<StoredEvent> events{StoredEvent::UserMessage{{}, "q", std::nullopt},
                                        StoredEvent::SessionClosed{{}, "quit"}};
  const TuiState state = TuiState::new_with_busy_input_mode(metadata, "m", {}, config::SafetyMode::Guarded,
                                                            config::ReasoningMode::Standard,
                                                            config::BusyInputMode::Interrupt, events);
  // Equal to a direct conversion, so the state adds no entries of its own and changes none.
  EXPECT_EQ(state.transcript.entries, transcript_from_events(events));
  // The selection is an index from zero: two events give two entries, so the last one is 1.
  EXPECT_EQ(state.transcript.raw_selection, 1u);
  // The mode passed as an argument has to reach the state; the log holds no mode change that could
  // have set it.
  EXPECT_EQ(state.modes.busy_input, config::BusyInputMode::Interrupt);
}

}  // namespace
}  // namespace kelvane::tui
