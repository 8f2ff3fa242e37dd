/*
 * Turns stored session events into a short plain-text summary, one line per event. The summary
 * takes the last events up to a given number, renders each according to its kind, and caps the
 * line at 240 characters through the truncation helper that is tested first. The tests go in the
 * same direction: the cut alone, then the wording of each kind, then selection, order and cap
 * together.
 */
#include "controller/session_summary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "session/store/event_builders.hpp"
#include "text/unicode.hpp"

namespace kelvane::controller {
namespace {

using E = session::SessionEvent;
using kelvane::testing::kEventTime;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The limit counts characters and includes the ellipsis. Text at the limit is returned unchanged.
TEST(TruncateForSummary, CountsCharactersAndEndsACutWithAnEllipsis) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"at the limit", repeat("a", 240), 240, repeat("a", 240)},
      {"one over", repeat("a", 241), 240, repeat("a", 239) + "\u2026"},
      {"multi-byte characters at the limit", repeat("\u00e9", 240), 240, repeat("\u00e9", 240)},
      {"multi-byte characters over", repeat("\u00e9", 5), 3, "\u00e9\u00e9\u2026"},
      {"zero keeps the empty text", "", 0, ""},
      {"zero cuts anything else to the ellipsis", "a", 0, "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_for_summary(c.text, c.max), c.want);
  }
}

// Several kinds have more than one row because a flag, an optional value or a count changes their
// wording. A new kind needs its row here.
TEST(SessionSummary, EveryKindHasItsLine) {
  // Built ahead of the table because the event carries the whole run; only the command and the
  // success flag show in its line.
  repo_profile::VerificationRun run;
  run.command = "cargo test";
  run.success = true;
  const session::ExecutionTrace trace{"tree_1", "rcall_a", std::nullopt, 1};
  struct Case {
    E event;
    std::string want;
  };
  // Payload text goes in as it is: the tool output row keeps its final newline. Tool results show
  // only the name and the outcome, not the content. A recursive call's mode is capitalised
  // ("Execute"), while interaction and busy input modes appear in lower case. Mode and model
  // changes report only the new value, a missing cancellation id is spelled out as unavailable,
  // and an interrupted turn gives the number of orphan calls without their ids.
  const Case cases[] = {
      {E::UserMessage{kEventTime, "hello", trace}, "User: hello"},
      {E::AssistantMessage{kEventTime, "hi", {}, {}, "stop", std::nullopt}, "Assistant: hi"},
      {E::ToolInvocation{kEventTime, "c1", "read_file", {{"path", "a"}}, std::nullopt},
       "Tool invocation: read_file"},
      {E::ToolResult{kEventTime, "c1", "read_file", true, "{}", std::nullopt}, "Tool result: read_file (ok)"},
      {E::ToolResult{kEventTime, "c1", "bash", false, "{}", std::nullopt}, "Tool result: bash (failed)"},
      {E::ToolOutputChunk{kEventTime, "c1", "bash", "stdout", "line\n", std::nullopt},
       "Tool output: bash stdout line\n"},
      {E::RecursiveCallStarted{
           kEventTime, "rcall_a", std::nullopt, 1, session::RecursiveCallMode::Execute, "q", {}, trace},
       "Recursive call started: rcall_a (Execute)"},
      {E::RecursiveCallFinished{kEventTime, "rcall_a", std::nullopt, 1, true, "found it", {}, {}, trace},
       "Recursive call finished: rcall_a (found it)"},
      {E::ContextHandleCreated{kEventTime, "ctx_1", "git_diff", 10, {}, std::nullopt, trace},
       "Context handle created: ctx_1 (git_diff)"},
      {E::ModelChanged{kEventTime, "m0", std::nullopt, "m1", std::nullopt}, "Model changed: m1"},
      {E::InteractionModeChanged{kEventTime, config::InteractionMode::Apply, config::InteractionMode::Plan},
       "Interaction mode changed: plan"},
      {E::BusyInputModeChanged{kEventTime, config::BusyInputMode::Queue, config::BusyInputMode::Interrupt},
       "Busy input mode changed: interrupt"},
      {E::QueuedPrompt{kEventTime, "next"}, "Queued prompt: next"},
      {E::MemorySuggested{kEventTime, "msug_1", "user", "likes tabs", "why", std::nullopt},
       "Memory suggested for user: likes tabs"},
      {E::MemoryApplied{kEventTime, "mem_1", "memory", "fact"}, "Memory saved for memory: fact"},
      {E::MemoryRejected{kEventTime, "msug_1", "user"}, "Memory suggestion rejected for user"},
      {E::SkillLoaded{kEventTime, "review", "Review", std::nullopt}, "Skill loaded: review"},
      {E::SkillSuggested{kEventTime, "lint", "Lint", "c", std::nullopt, std::nullopt},
       "Skill suggested: lint"},
      {E::SkillSaved{kEventTime, "lint", "/s/lint"}, "Skill saved: lint"},
      {E::SkillRejected{kEventTime, "lint"}, "Skill rejected: lint"},
      {E::RunLifecycle{kEventTime, "run_1", "running", "started"}, "Run run_1 running: started"},
      {E::TurnSummary{kEventTime, "completed", "detail", std::nullopt}, "Turn summary: completed"},
      {E::ApprovalResolved{kEventTime, "c1", "bash", true, "d", std::nullopt}, "Approval approved: bash"},
      {E::ApprovalResolved{kEventTime, "c1", "bash", false, "d", std::nullopt}, "Approval denied: bash"},
      {E::RepoProfileLoaded{kEventTime, "/r", "id", 3}, "Repo profile loaded: 3 workflow command(s)"},
      {E::RepoProfileUpdated{kEventTime, "/r", "id", 0}, "Repo profile updated: 0 workflow command(s)"},
      {E::VerificationRun{kEventTime, run, std::nullopt}, "Verification passed: cargo test"},
      {E::AgenticArtifactCreated{kEventTime, "ag_1", "plan", "Plan", "three steps"},
       "Agentic artifact plan Plan: three steps"},
      {E::AgenticWorkstreamUpdated{kEventTime, "ws_1", "merged", "ok"}, "Agentic workstream ws_1 merged: ok"},
      {E::CancellationRequested{kEventTime, "req_1", std::nullopt}, "Cancellation requested: req_1"},
      {E::CancellationRequested{kEventTime, std::nullopt, std::nullopt},
       "Cancellation requested: request id unavailable"},
      {E::CancellationResolved{kEventTime, true, "done", std::nullopt, std::nullopt},
       "Cancellation acknowledged: done"},
      {E::CancellationResolved{kEventTime, false, "timeout", std::nullopt, std::nullopt},
       "Cancellation failed: timeout"},
      {E::Error{kEventTime, "boom", std::nullopt}, "Error: boom"},
      {E::TurnInterrupted{kEventTime, {}, std::nullopt}, "Turn interrupted (0 orphan tool calls)"},
      {E::TurnInterrupted{kEventTime, {"c1", "c2"}, std::nullopt}, "Turn interrupted (2 orphan tool calls)"},
      {E::SessionClosed{kEventTime, "completed"}, "Session closed: completed"},
  };
  for (const auto& c : cases) {
    // The expected line serves as the label, since the rows have no name of their own.
    SCOPED_TRACE(c.want);
    const std::vector<E> one{c.event};
    // A single event stays below the limit of 16, so nothing is dropped and the output is that one
    // line without a trailing newline.
    EXPECT_EQ(summarize_session_events(one, 16), c.want);
  }
}

// The last event is deliberately longer than a line may be, so the same list serves for both
// selection and cap.
TEST(SessionSummary, TakesTheLastEventsInOrderAndCapsEachLine) {
  const std::vector<E> events{testing::user_event("one"), testing::user_event("two"),
                              testing::reply_event(repeat("x", 300))};
  // Asking for no events and having none both give an empty text.
  EXPECT_EQ(summarize_session_events(events, 0), "");
  EXPECT_EQ(summarize_session_events({}, 16), "");
  // The cap covers the label as well: "Assistant: " takes 11 characters, 228 of the 300 x's
  // follow, and the ellipsis makes 240.
  EXPECT_EQ(summarize_session_events(events, 1), "Assistant: " + repeat("x", 228) + "\u2026");
  // Counted in characters, because the ellipsis alone takes three bytes in UTF-8 and a byte count
  // would come out higher.
  EXPECT_EQ(text::char_count(summarize_session_events(events, 1)), 240u);
  // With a limit of 2 the oldest event drops out, and the remaining ones keep their original order
  // instead of running newest first.
  EXPECT_EQ(summarize_session_events(events, 2), "User: two\nAssistant: " + repeat("x", 228) + "\u2026");
  // A limit above the number of events takes them all. The first two lines are 10 characters each
  // with their newlines, hence the 20.
  EXPECT_EQ(summarize_session_events(events, 99).substr(0, 20), "User: one\nUser: two\n");
}

}  // namespace
}  // namespace kelvane::controller
