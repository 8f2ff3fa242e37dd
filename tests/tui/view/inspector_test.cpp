/*
 * Checks the text and styles that the inspector pane and the selection view build from a TuiState.
 * Tests fill a fresh state by hand, pass it to a content function together with a fixed time, and
 * compare the returned title and lines. What is shown depends on two things in the state: the
 * inspector tab, and a selection taken from the Events list while that list is visible and from
 * the raw transcript position while it is hidden. The groups of tests follow the tabs: selection,
 * diff and status.
 */
#include "tui/view/inspector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "theme/theme.hpp"
#include "tui/state.hpp"
#include "tui/view/entry_detail.hpp"
#include "tui/view/navigator.hpp"

namespace kelvane::tui {
namespace {

using std::chrono::milliseconds;

// The content functions take the current time as an argument, so a fixed point makes results
// repeatable. It also differs from a default-constructed time point, which is zero.
const auto kNow = std::chrono::steady_clock::time_point(std::chrono::hours(1));

// Joins the spans and drops their styles, so a text comparison does not depend on how a line is
// cut into spans.
std::string shown_text(const StyledLine& line) {
  std::string out;
  for (const StyledSpan& span : line) out += span.text;
  return out;
}

// Gives exactly one string per line, so an index into the result is also valid in the styled lines
// it came from.
std::vector<std::string> shown_texts(const std::vector<StyledLine>& lines) {
  std::vector<std::string> out;
  for (const StyledLine& line : lines) out.push_back(shown_text(line));
  return out;
}

// The diff has five lines and no newline at its end; the line count in the Diff test relies on
// that. The path is pasted into the JSON body unescaped, so pass only paths without quotes or
// backslashes.
TranscriptEntry patch_invocation(std::string path) {
  TranscriptEntry entry = plain_entry("Tool invocation (apply_patch)", "{\"path\": \"" + path + "\"}");
  entry.diff = "--- a/" + path + "\n+++ b/" + path + "\n@@ -1 +1 @@\n-old\n+new";
  return entry;
}

// The vector is taken by value so that its entries can be moved into the state. Its order becomes
// the transcript order, which the row numbers and raw selections in the tests count on.
TuiState inspected(std::vector<TranscriptEntry> transcript) {
  TuiState state;
  for (TranscriptEntry& entry : transcript) state.push_transcript_entry(std::move(entry));
  return state;
}

// The row counts rows of the Events list, not entries, because a run of background entries shares
// one row. The list has to be made visible as well, since the raw selection decides while it is
// hidden.
void select_row(TuiState& state, std::size_t row) {
  state.view.navigator_visible = true;
  state.transcript.navigator_selection = row;
}

// While a turn is active, the position one past the last entry stands for the answer being
// written. That draft must look the same through the selection view and the Selection tab, compact
// or not.
TEST(SelectionContent, LiveRowShowsTheDraftInEveryPlaceAndForm) {
  TuiState state = inspected({plain_entry("You", "hi")});
  state.turn.active = true;
  state.turn.draft_text = "Partial answer";
  state.transcript.raw_selection = state.transcript.entries.size();  // the live row
  state.view.inspector_tab = InspectorTab::Selection;
  // The draft pane serves as the reference, so the test pins agreement between the views and not
  // the wording of the draft itself.
  const std::vector<std::string> draft = shown_texts(draft_pane_content(state, kNow).lines);
  for (const bool compact : {true, false}) {
    const PaneContent selected = selected_entry_content_with_options(state, compact, kNow);
    EXPECT_EQ(selected.title, "Assistant (draft)");
    EXPECT_EQ(shown_texts(selected.lines), draft);
    EXPECT_EQ(shown_texts(inspector_content_with_options(state, compact, kNow).lines), draft);
  }
  // The draft is not a transcript entry yet, so callers get null here and have to check for it.
  EXPECT_EQ(selected_transcript(state), nullptr);

  // The same through the Events list's live row.
  select_row(state, 1);
  EXPECT_EQ(selected_entry_content_with_options(state, true, kNow).title, "Assistant (draft)");
}

// With an empty transcript and no active turn there is neither an entry nor a live row, so a stale
// position such as 5 must lead to the fixed texts instead of an access out of range.
TEST(SelectionContent, NothingToSelectGivesTheFixedTexts) {
  for (const bool events_shown : {false, true}) {
    SCOPED_TRACE(events_shown ? "Events shown" : "Events hidden");
    // Built anew on each pass, because the end of the loop body leaves the tab set to Diff.
    TuiState state;
    state.view.navigator_visible = events_shown;
    state.transcript.raw_selection = 5;
    state.transcript.navigator_selection = 5;
    const PaneContent content = selected_entry_content_with_options(state, true, kNow);
    EXPECT_EQ(content.title, "Transcript");
    EXPECT_EQ(shown_texts(content.lines), std::vector<std::string>{"No event selected."});
    EXPECT_EQ(selected_transcript(state), nullptr);
    state.view.inspector_tab = InspectorTab::Diff;
    const PaneContent diff = inspector_content_with_options(state, true, kNow);
    EXPECT_EQ(diff.title, "Diff");
    EXPECT_EQ(shown_texts(diff.lines), std::vector<std::string>{"No diff available for this event."});
  }
  // A position past the end selects the last entry.
  TuiState past = inspected({plain_entry("You", "a"), plain_entry("Assistant", "b")});
  // No turn is active, so position 9 of a two-entry transcript falls back to index 1, the
  // Assistant entry.
  past.transcript.raw_selection = 9;
  ASSERT_NE(selected_transcript(past), nullptr);
  EXPECT_EQ(selected_transcript(past)->body, "b");
  EXPECT_EQ(selected_entry_content_with_options(past, true, kNow).title, "Assistant");
}

// Adjacent background entries collapse into one row. A row holding one entry shows that entry's
// usual detail lines under a prefixed title, while a longer run gets a summary followed by
// numbered items.
TEST(SelectionContent, BackgroundGroupsShowOneEntryOrTheNumberedRun) {
  // Style comparisons below read the active theme, so the guard has to live until the end of the
  // test.
  const auto guard = theme::push_active(theme::ThemeName::Default);
  const TranscriptEntry bash = plain_entry("Tool invocation (bash)", "{\"command\": \"ls\"}");
  TuiState one = inspected({plain_entry("You", "hi"), bash, plain_entry("Assistant", "ok")});
  select_row(one, 1);
  const PaneContent single = selected_entry_content_with_options(one, true, kNow);
  EXPECT_EQ(single.title, "Background event: Tool invocation (bash)");
  EXPECT_EQ(single.lines, entry_detail_lines(bash, true));

  // The three entries after the user's message form a single run, so row 1 covers transcript
  // indices 1 to 3.
  TuiState run = inspected({plain_entry("You", "hi"), bash, plain_entry("Context handle", "h1"),
                            plain_entry("Model changed", "Previous: a\nCurrent: b")});
  select_row(run, 1);
  const PaneContent group = selected_entry_content_with_options(run, true, kNow);
  EXPECT_EQ(group.title, "Background events (3)");
  const std::vector<std::string> lines = shown_texts(group.lines);
  // An ASSERT stops the test here, since the fixed indices up to 5 would otherwise read past the
  // end of a shorter list.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], " OPS  Background activity");
  EXPECT_EQ(lines[2], "SUMMARY");
  // The summary names the first two updates and counts the rest: three entries give two names and
  // "+1 more".
  EXPECT_EQ(lines[3], "3 background updates: invoke bash; h1; +1 more");
  EXPECT_EQ(lines[5], "INCLUDED EVENTS");
  // Item positions are searched for, not fixed, because the length of each item depends on its
  // detail lines.
  std::vector<std::size_t> markers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("--- background item ")) markers.push_back(i);
  }
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(lines[markers[0]], "--- background item 1 ---");
  EXPECT_EQ(lines[markers[2]], "--- background item 3 ---");
  EXPECT_EQ(lines[markers[0] + 1], "Tool invocation (bash)");
  EXPECT_EQ(lines[markers[0] + 2], " TOOL Tool invocation");
  // Items are apart by two empty lines; the sections inside one are not.
  EXPECT_EQ(lines[markers[1] - 1], "");
  EXPECT_EQ(lines[markers[1] - 2], "");
  EXPECT_NE(lines[markers[1] - 3], "");
  EXPECT_EQ(lines.back(), "Current: b");
  // Text lines and styled lines share their indices, so the marker found in the text also finds
  // its styled line.
  EXPECT_EQ(group.lines[markers[0]].front().style, theme::subtle_text_style());
}

TEST(DiffTab, ShowsTheSelectionsPatchesWithHeadersForAGroup) {
  TranscriptEntry git_diff = plain_entry("Tool result (git_diff)", "Summary: 1 file");
  git_diff.diff = "diff --git a/x b/x\n+added";
  // Rows of the Events list: 0 is the user's message, 1 holds the patches for a.txt and b.txt, 2
  // is the git_diff result on its own, and 3 holds the patch for c.txt. The git_diff result thus
  // splits the patches into two groups.
  TuiState state = inspected({plain_entry("You", "hi"), patch_invocation("a.txt"), patch_invocation("b.txt"),
                              git_diff, patch_invocation("c.txt")});
  state.view.inspector_tab = InspectorTab::Diff;

  select_row(state, 1);
  const std::vector<std::string> two = shown_texts(inspector_content_with_options(state, true, kNow).lines);
  // Two patches of one header and five diff lines each, with an empty line between them: 6 + 1 + 6
  // = 13. The second header is therefore at index 7 and the last diff line at 12.
  ASSERT_EQ(two.size(), 13u);
  EXPECT_EQ(two[0], "== Tool invocation (apply_patch) ==");
  EXPECT_EQ(two[1], "--- a/a.txt");
  EXPECT_EQ(two[6], "");
  EXPECT_EQ(two[7], "== Tool invocation (apply_patch) ==");
  EXPECT_EQ(two[12], "+new");

  select_row(state, 2);
  EXPECT_EQ(shown_texts(inspector_content_with_options(state, true, kNow).lines),
            (std::vector<std::string>{"diff --git a/x b/x", "+added"}));

  select_row(state, 3);  // a group of one: the diff alone
  EXPECT_EQ(shown_texts(inspector_content_with_options(state, true, kNow).lines).front(), "--- a/c.txt");

  // With the Events list hidden the raw selection's entry decides.
  state.view.navigator_visible = false;
  // This position counts entries, not rows, so 3 is the git_diff result here, although row 3 of
  // the Events list was the patch for c.txt.
  state.transcript.raw_selection = 3;
  EXPECT_EQ(shown_texts(inspector_content_with_options(state, true, kNow).lines).back(), "+added");
  state.transcript.raw_selection = 0;
  EXPECT_EQ(shown_texts(inspector_content_with_options(state, true, kNow).lines),
            std::vector<std::string>{"No diff available for this event."});
}

// The value of the Status line labelled `label`.
std::string status_value(const TuiState& state, std::string_view label,
                         std::chrono::steady_clock::time_point now) {
  // A Status line is matched only if it has exactly two spans, the label with ": " and the value.
  // The fallback text differs from "none", so a line that vanished is not mistaken for an absent
  // value.
  for (const StyledLine& line : inspector_content_with_options(state, true, now).lines) {
    if (line.size() == 2 && line[0].text == std::string(label) + ": ") return line[1].text;
  }
  return "<missing>";
}

// No tab is set, so this also pins Status as the tab a new state starts with.
TEST(StatusTab, IdleSessionShowsNoneForEveryAbsentValue) {
  TuiState state;
  state.session.model = "m1";
  state.session.id = "abc";
  state.session.cwd = "/work";
  state.modes.safety = config::SafetyMode::Guarded;
  state.modes.reasoning = config::ReasoningMode::RlmForce;
  const PaneContent content = inspector_content_with_options(state, true, kNow);
  EXPECT_EQ(content.title, "Status");
  // The whole list is compared, so adding, renaming or moving a Status line fails here. The other
  // Status tests look up single labels and do not notice a change of order.
  EXPECT_EQ(shown_texts(content.lines), (std::vector<std::string>{"Model: m1",
                                                                  "Safety: guarded",
                                                                  "Reasoning: rlm_force",
                                                                  "Session: abc",
                                                                  "CWD: /work",
                                                                  "Busy: no",
                                                                  "Stage: idle",
                                                                  "Last: idle",
                                                                  "Phase: idle",
                                                                  "Request: none",
                                                                  "Scheduler: none",
                                                                  "Milestone: none",
                                                                  "Queue: none",
                                                                  "Attempt: none",
                                                                  "Retry in: none",
                                                                  "Repo profile: missing (0 checks)",
                                                                  "Model pass: none",
                                                                  "Pending tool: none",
                                                                  "Active tool: none",
                                                                  "Active depth: 0",
                                                                  "Active child: none",
                                                                  "Active handles: none",
                                                                  "Focus: composer"}));
}

TEST(StatusTab, LiveTurnValues) {
  TuiState state;
  state.turn.active = true;
  state.turn.stage = TurnStage::Tooling;
  state.session.profile_state = repo_profile::ProfileState::Fresh;
  state.session.profile_workflow_count = 4;
  state.turn.model_pass = 2;
  state.turn.pending_tool_names = {"bash", "search"};
  state.turn.handle_ids = {"h1", "h2"};
  // The trace has to be given a value before its depth can be set through the arrow. With no
  // trace, the idle test expects a depth of 0.
  state.turn.trace = session::ExecutionTrace{};
  state.turn.trace->recursive_depth = 3;
  state.view.focus = Focus::Inspector;
  LiveProgressState progress;
  progress.request_id = "req_1";
  progress.status = "queued";
  progress.attempt = 2;
  progress.received_at = kNow;
  state.turn.live_progress = progress;

  // Phase shows that pending tool names outrank a queued request: the status is "queued", yet the
  // line reads "preparing tool request". Attempt is a bare "2" because no maximum is set yet.
  const struct {
    std::string label;
    std::string value;
  } expected[] = {{"Busy", "yes"},
                  {"Stage", "tooling"},
                  {"Phase", "preparing tool request"},
                  {"Request", "req_1"},
                  {"Scheduler", "queued"},
                  {"Milestone", "none"},
                  {"Attempt", "2"},
                  {"Repo profile", "learned (4 checks)"},
                  {"Model pass", "2"},
                  {"Pending tool", "bash, search"},
                  {"Active depth", "3"},
                  {"Active handles", "h1, h2"},
                  {"Focus", "inspector"}};
  for (const auto& e : expected) EXPECT_EQ(status_value(state, e.label, kNow), e.value) << e.label;

  state.turn.live_progress->max_retries = 5;
  EXPECT_EQ(status_value(state, "Attempt", kNow), "2 / 5");
}

TEST(StatusTab, RetryInCountsDownFromTheReport) {
  TuiState state;
  LiveProgressState progress;
  progress.received_at = kNow;
  state.turn.live_progress = progress;
  EXPECT_EQ(status_value(state, "Retry in", kNow), "none");  // no delay announced
  // The time left is the announced delay minus the time since the report. 3000 ms after 500 ms
  // leaves 2500 ms, shown as "2.5s". Seconds start at exactly 1000 ms, and one millisecond less
  // gives "999ms". 1000 ms after 1001 ms is overdue and reads "none", not a negative time.
  const struct {
    std::uint64_t delay_ms;
    milliseconds elapsed;
    std::string shown;
  } cases[] = {{400, milliseconds(0), "400ms"},
               {3000, milliseconds(500), "2.5s"},
               {1000, milliseconds(0), "1.0s"},
               {1000, milliseconds(1), "999ms"},
               {1000, milliseconds(1001), "none"}};
  for (const auto& c : cases) {
    state.turn.live_progress->next_delay_ms = c.delay_ms;
    EXPECT_EQ(status_value(state, "Retry in", kNow + c.elapsed), c.shown)
        << c.delay_ms << " after " << c.elapsed.count();
  }
}

// Several conditions can hold at once, and the phase names only the strongest. The cases establish
// approval over a running tool, a tool over a child, and a child over progress.
TEST(StatusTab, PhaseTakesTheFirstThatApplies) {
  approval::ApprovalRequest request;
  request.tool_name = "bash";
  // The setter is a plain function pointer, so the lambdas cannot capture anything and each must
  // build what it needs itself.
  const struct {
    const char* name;
    void (*set)(TuiState&);
    std::string phase;
  } cases[] = {
      {"idle", [](TuiState&) {}, "idle"},
      {"turn, no draft", [](TuiState& s) { s.turn.active = true; }, "waiting for model output"},
      {"turn, tool call draft",
       [](TuiState& s) {
         s.turn.active = true;
         // A draft that is a tool call marker is not answer text, so the phase stays at waiting
         // although the draft is not empty.
         s.turn.draft_text = "[tool_call bash]";
       },
       "waiting for model output"},
      {"turn, draft",
       [](TuiState& s) {
         s.turn.active = true;
         s.turn.draft_text = "Hello";
       },
       "streaming answer"},
      {"progress waiting",
       [](TuiState& s) {
         s.turn.live_progress = LiveProgressState{};
         s.turn.live_progress->status = "QUEUED";
       },
       "waiting for capacity"},
      {"progress", [](TuiState& s) { s.turn.live_progress = LiveProgressState{}; }, "receiving progress"},
      {"child over progress",
       [](TuiState& s) {
         s.turn.live_progress = LiveProgressState{};
         s.turn.active_child = "c1";
       },
       "running recursive child"},
      {"tool over child",
       [](TuiState& s) {
         // The weaker condition is set together with the stronger one; without it the case would
         // pass whatever the order of the checks.
         s.turn.active_child = "c1";
         s.turn.active_tool = "bash";
       },
       "running tool"},
      {"approval over all",
       [](TuiState& s) {
         s.turn.active_tool = "bash";
         approval::ApprovalRequest r;
         r.tool_name = "bash";
         s.approvals.pending = PendingApproval{std::move(r), {}, ApprovalButton::Approve};
       },
       "awaiting approval"},
  };
  for (const auto& c : cases) {
    // A new state for each case keeps conditions set by one case from deciding the phase of the
    // next.
    TuiState state;
    c.set(state);
    EXPECT_EQ(status_value(state, "Phase", kNow), c.phase) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::tui
