/*
 * Checks three stages of the navigator: grouping transcript entries into rows, wrapping a row into
 * styled lines, and moving the selection or a scroll offset from key handling. Two indexes run
 * through the tests: raw_selection counts transcript entries, navigator_selection counts rows, and
 * they differ as soon as several entries share a row. The helpers build a TuiState with both in
 * step, and the tests then set focus and list visibility, since these decide what a navigation
 * call changes. The last test uses the same vertical call to browse the composer's prompt history.
 */
#include "tui/view/navigator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "theme/theme.hpp"

namespace kelvane::tui {
namespace {

TranscriptEntry row_entry(std::string title, std::string body = "") {
  return plain_entry(std::move(title), std::move(body));
}

TranscriptEntry user_row(std::string text) { return row_entry("You", std::move(text)); }
TranscriptEntry assistant_row(std::string text) { return row_entry("Assistant", std::move(text)); }
// The body is an empty object, so a tool name expected in a row's summary can only come from this
// title.
TranscriptEntry invocation_row(std::string tool) { return row_entry("Tool invocation (" + tool + ")", "{}"); }

// Selects the last entry. The empty case is handled apart because size() - 1 on an unsigned zero
// would wrap to a huge index. The raw selection has to be set before the sync call, which derives
// the row selection from it.
TuiState state_of(std::vector<TranscriptEntry> transcript) {
  TuiState state;
  state.transcript.entries = std::move(transcript);
  state.transcript.raw_selection = state.transcript.entries.empty() ? 0 : state.transcript.entries.size() - 1;
  state.sync_navigator_selection_with_raw();
  return state;
}

// Leaves the turn untouched, so a test can have an approval pending while no turn is active.
void pend_approval(TuiState& state, std::string tool) {
  approval::ApprovalRequest request;
  request.tool_name = std::move(tool);
  state.approvals.pending = PendingApproval{std::move(request), {}, ApprovalButton::Approve};
}

TEST(NavigatorRows, FoldRunsOfBackgroundEntriesIntoOneRow) {
  // Held in a named local because the badge styles on both sides of the comparisons below depend
  // on the active theme.
  const auto guard = theme::push_active(theme::ThemeName::Default);
  EXPECT_TRUE(navigator_entries(state_of({})).empty());

  const TuiState single =
      state_of({user_row("hi"), invocation_row("bash"), row_entry("Tool result (bash)", "ok")});
  const std::vector<NavigatorEntrySpec> rows = navigator_entries(single);
  // Three entries stay three rows: the tool result is not folded into the invocation before it.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].target, NavigatorTarget(NavigatorEntryTarget{0}));
  EXPECT_EQ(rows[0].summary, single.transcript.entries[0].navigator_summary());
  EXPECT_EQ(rows[0].badge_style, single.transcript.entries[0].navigator_badge_style());
  EXPECT_EQ(rows[1].badge, " OPS ");
  EXPECT_EQ(rows[1].badge_style, theme::badge_style(theme::muted_color()));
  // A group of one is still a group target with the OPS badge, but its summary carries no count.
  EXPECT_EQ(rows[1].summary, "invoke bash");
  EXPECT_EQ(rows[1].target, NavigatorTarget(NavigatorGroupTarget{{1}}));

  TuiState run =
      state_of({user_row("hi"), invocation_row("bash"), row_entry("Context handle", "handle h1\nmore"),
                row_entry("Model changed", "Previous: a\nCurrent: b"), assistant_row("done"),
                invocation_row("ls"), user_row("again")});
  const std::vector<NavigatorEntrySpec> run_rows = navigator_entries(run);
  // Seven entries make five rows: 0, {1, 2, 3}, 4, {5} and 6. The assistant entry ends the first
  // run, so the later invocation starts a group of its own.
  ASSERT_EQ(run_rows.size(), 5u);
  EXPECT_EQ(run_rows[1].target, NavigatorTarget(NavigatorGroupTarget{{1, 2, 3}}));
  // The first two updates are named and the others counted, here 3 - 2 = 1. The context handle
  // contributes just the first line of its body.
  EXPECT_EQ(run_rows[1].summary, "3 background updates: invoke bash; handle h1; +1 more");
  EXPECT_EQ(run_rows[3].target, NavigatorTarget(NavigatorGroupTarget{{5}}));

  run.view.focus = Focus::Events;
  run.view.navigator_visible = true;
  run.transcript.navigator_selection = 0;
  run.move_navigator_selection(1);
  // Landing on a group selects its last entry, 3, not its first.
  EXPECT_EQ(run.transcript.raw_selection, 3u);
}

TEST(NavigatorRows, LiveRowBadgeFollowsTheTurnStage) {
  // Must come before the table, whose fill colours are read from the active theme while the array
  // is built.
  const auto guard = theme::push_active(theme::ThemeName::Default);
  const struct {
    TurnStage stage;
    std::string badge;
    theme::Rgb fill;
  } cases[] = {
      {TurnStage::Idle, "LIVE ", theme::muted_color()},
      {TurnStage::Queued, "LIVEQ", theme::warning_color()},
      {TurnStage::Running, "LIVE ", theme::accent_color()},
      {TurnStage::Tooling, "LTOOL", theme::tooling_color()},
      {TurnStage::Finalizing, "FINAL", theme::success_color()},
      {TurnStage::Completed, "DONE ", theme::success_color()},
      {TurnStage::Failed, "FAIL ", theme::error_color()},
  };
  // Text and colour are both checked because neither identifies a stage alone: Idle and Running
  // share a text, Finalizing and Completed share a colour. The badges are five columns wide,
  // padded with a blank where needed.
  for (const auto& c : cases) {
    TuiState state = state_of({user_row("hi")});
    state.turn.active = true;
    state.turn.stage = c.stage;
    const std::vector<NavigatorEntrySpec> rows = navigator_entries(state);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].badge, c.badge);
    EXPECT_EQ(rows[1].badge_style, theme::badge_style(c.fill)) << c.badge;
    EXPECT_EQ(rows[1].target, NavigatorTarget(NavigatorLiveTarget{}));
  }
}

// The cases pin an order of precedence as well as the wording: visible draft text beats a pending
// approval, and a hidden draft gives way to it. Several cases leave turn.active false, so any of
// these fields is enough to make the live row appear.
TEST(NavigatorRows, LiveRowSummaryNamesWhatTheTurnDoes) {
  const struct {
    std::string name;
    // Lambdas without captures convert to this plain function pointer, so a case can change only
    // the state passed to it.
    void (*setup)(TuiState&);
    std::string summary;
  } cases[] = {
      {"only active", [](TuiState& s) { s.turn.active = true; }, "waiting for model output"},
      {"draft over approval",
       [](TuiState& s) {
         // The summary is the first line of the draft with its leading blanks trimmed.
         s.turn.draft_text = "  Hello there\nsecond";
         pend_approval(s, "bash");
       },
       "Hello there"},
      {"hidden draft and approval",
       [](TuiState& s) {
         // Draft text that looks like a tool call is not shown, which lets the approval through.
         s.turn.draft_text = "[tool_call]";
         pend_approval(s, "bash");
       },
       "awaiting approval: bash"},
      {"hidden draft alone", [](TuiState& s) { s.turn.draft_text = "<tool>"; }, "live status"},
      {"running tool", [](TuiState& s) { s.turn.active_tool = "read_file"; }, "running tool: read_file"},
      {"announced tools",
       [](TuiState& s) {
         s.turn.pending_tool_names = {"a", "b"};
       },
       "preparing tool request: a, b"},
      {"child",
       [](TuiState& s) {
         s.turn.active = true;
         s.turn.active_child = "c1";
       },
       "running recursive child"},
      {"capacity",
       [](TuiState& s) {
         s.turn.active = true;
         // live_progress starts out empty and needs a value before its fields can be set.
         s.turn.live_progress = LiveProgressState{};
         s.turn.live_progress->milestone = "waiting_for_runnable_node";
       },
       "waiting for capacity"},
      {"progress",
       [](TuiState& s) {
         s.turn.active = true;
         s.turn.live_progress = LiveProgressState{};
         // A summary made of blanks counts as no text, so the general wording is used.
         s.turn.live_progress->queue_summary = "  ";
       },
       "receiving progress"},
  };
  for (const auto& c : cases) {
    TuiState state = state_of({});
    c.setup(state);
    const std::vector<NavigatorEntrySpec> rows = navigator_entries(state);
    // The transcript is empty, so the single row has to be the live one.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].summary, c.summary) << c.name;
  }

  // An approval alone brings up the live row, and with the stage still idle its badge is muted.
  TuiState idle_approval = state_of({});
  pend_approval(idle_approval, "bash");
  EXPECT_EQ(navigator_entries(idle_approval).at(0).badge_style, theme::badge_style(theme::muted_color()));
}

/// The text of each line of a list item, spans joined.
std::vector<std::string> item_texts(std::string summary, std::size_t columns) {
  const NavigatorEntrySpec row{" YOU ", {}, std::move(summary), NavigatorEntryTarget{0}};
  std::vector<std::string> texts;
  for (const StyledLine& line : row.list_item(columns)) {
    std::string text;
    for (const StyledSpan& span : line) text += span.text;
    texts.push_back(std::move(text));
  }
  return texts;
}

// Lines after the first are indented by six blanks, the badge's five columns plus one. At 3
// columns nothing is left for text, so the width is held at 1, and a two-column character still
// gets a line to itself instead of being dropped. Runs of blanks shrink to one and consecutive
// empty lines to a single one. A word longer than the width starts on a new line and is cut there:
// after "ab", the six columns of 日本語 split into 4 and 2.
TEST(NavigatorListItem, WrapsWordsGreedilyByDisplayWidth) {
  // 11 columns leave a text width of 5 after the badge and its blank.
  const struct {
    std::string summary;
    std::size_t columns;
    std::vector<std::string> lines;
  } cases[] = {
      {"abcdefghijkl", 11, {" YOU  abcde", "      fghij", "      kl"}},
      {"ab cd ef", 11, {" YOU  ab cd", "      ef"}},
      {"abcde fg", 11, {" YOU  abcde", "      fg"}},
      {"word\n\n   two \t  words  ", 80, {" YOU  word", "      ", "      two words"}},
      {"abc", 3, {" YOU  a", "      b", "      c"}},
      {"日本x", 3, {" YOU  日", "      本", "      x"}},
      {"ab 日本語", 11, {" YOU  ab", "      日本", "      語"}},
      {"", 40, {" YOU  "}},
      {"a\r\nb", 40, {" YOU  a", "      b"}},
      // A family joined with ZWJ is one two-column piece, never cut.
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
       "abcd",
       11,
       {" YOU  \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
        "abc",
        "      d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(item_texts(c.summary, c.columns), c.lines) << c.summary;
}

TEST(NavigatorListItem, StylesOnlyTheBadge) {
  theme::Style badge;
  badge.bold = true;
  const NavigatorEntrySpec row{" OPS ", badge, "one two", NavigatorLiveTarget{}};
  // Nine columns less the six of the prefix leave 3, just enough for one word on each line.
  const std::vector<StyledLine> item = row.list_item(9);
  ASSERT_EQ(item.size(), 2u);
  EXPECT_EQ(item[0], (StyledLine{{" OPS ", badge}, {" ", {}}, {"one", {}}}));
  // The indent and the text share one unstyled span here, whereas the first line keeps badge,
  // blank and text apart.
  EXPECT_EQ(item[1], (StyledLine{{"      two", {}}}));
}

class Navigation : public ::testing::Test {
 protected:
  // Rows: user, group {1, 2}, assistant, live.
  Navigation()
      : state(state_of({user_row("hi"), invocation_row("a"), invocation_row("b"), assistant_row("done")})) {
    // Adds the live row only after state_of has chosen the selection, so tests start with
    // raw_selection on the assistant entry, 3. The live row has no entry; its raw position is the
    // entry count, 4.
    state.turn.active = true;
  }
  TuiState state;
};

TEST_F(Navigation, HidingTheListKeepsTheSelectedRowsPosition) {
  state.view.navigator_visible = true;
  state.view.focus = Focus::Events;
  state.transcript.navigator_selection = 1;
  state.toggle_navigator();
  EXPECT_FALSE(state.view.navigator_visible);
  // Hiding the list carries the row over to the raw selection: row 1 is the group {1, 2}, so its
  // last entry is taken.
  EXPECT_EQ(state.transcript.raw_selection, 2u);
  // Focus cannot stay on a list that is no longer shown. Showing it again does not give the focus
  // back.
  EXPECT_EQ(state.view.focus, Focus::Transcript);

  state.toggle_navigator();
  EXPECT_TRUE(state.view.navigator_visible);
  EXPECT_EQ(state.view.focus, Focus::Transcript);
  // The row is worked out again from raw entry 2, which lies inside the group.
  EXPECT_EQ(state.transcript.navigator_selection, 1u);

  // Row 3 is the live row, which maps to 4, one past the last entry.
  state.transcript.navigator_selection = 3;
  state.toggle_navigator();
  EXPECT_EQ(state.transcript.raw_selection, 4u);
}

TEST_F(Navigation, EventsKeysMoveRowByRowAndClamp) {
  state.view.navigator_visible = true;
  state.view.focus = Focus::Events;
  // A nonzero offset, to show that moving to another row returns the transcript to its top.
  state.transcript.scroll = 7;
  state.handle_edge_navigation(true);
  EXPECT_EQ(state.transcript.navigator_selection, 0u);
  EXPECT_EQ(state.transcript.scroll, 0);

  state.handle_vertical_navigation(1);
  EXPECT_EQ(state.transcript.navigator_selection, 1u);
  EXPECT_EQ(state.transcript.raw_selection, 2u);
  // From row 1 a step of 10 would pass the end, so it stops at the live row, 3.
  state.handle_page_navigation(10);
  EXPECT_EQ(state.transcript.navigator_selection, 3u);
  EXPECT_EQ(state.transcript.raw_selection, 4u);
  state.handle_page_navigation(-10);
  EXPECT_EQ(state.transcript.navigator_selection, 0u);
  state.handle_edge_navigation(false);
  EXPECT_EQ(state.transcript.navigator_selection, 3u);
  EXPECT_EQ(state.transcript.raw_selection, 4u);
  EXPECT_EQ(state.selected_navigator_target(), NavigatorTarget(NavigatorLiveTarget{}));

  TuiState empty = state_of({});
  empty.view.focus = Focus::Events;
  // An index left over from a longer transcript is reset to 0 when there are no rows, and no
  // target is reported.
  empty.transcript.raw_selection = 5;
  empty.handle_vertical_navigation(1);
  EXPECT_EQ(empty.transcript.raw_selection, 0u);
  EXPECT_FALSE(empty.selected_navigator_target().has_value());
}

TEST_F(Navigation, TranscriptKeysScrollWithTheListShownAndMoveWhenHidden) {
  state.view.focus = Focus::Transcript;
  state.transcript.raw_selection = 0;
  state.sync_navigator_selection_with_raw();
  // With the list hidden the steps go through entries, not rows, so both members of the group, 1
  // and 2, are visited. The repeated 4 checks that the live position is the end.
  for (std::size_t expected : {1u, 2u, 3u, 4u, 4u}) {
    state.handle_vertical_navigation(1);
    EXPECT_EQ(state.transcript.raw_selection, expected);
  }
  EXPECT_EQ(state.transcript.navigator_selection, 3u);
  // Paging scrolls the text even while the list is hidden; only single steps and edge jumps move
  // the selection.
  state.handle_page_navigation(10);
  EXPECT_EQ(state.transcript.scroll, 10);
  EXPECT_EQ(state.transcript.raw_selection, 4u);
  state.handle_edge_navigation(true);
  EXPECT_EQ(state.transcript.raw_selection, 0u);
  EXPECT_EQ(state.transcript.scroll, 0);

  // With the list shown, the same keys in the transcript leave the selection alone and scroll
  // instead.
  state.view.navigator_visible = true;
  state.handle_vertical_navigation(1);
  EXPECT_EQ(state.transcript.raw_selection, 0u);
  EXPECT_EQ(state.transcript.scroll, 1);
  state.handle_page_navigation(10);
  EXPECT_EQ(state.transcript.scroll, 11);
  state.handle_edge_navigation(false);
  EXPECT_EQ(state.transcript.scroll, kScrollEnd);
}

TEST_F(Navigation, ScrollOffsetsSaturate) {
  state.view.focus = Focus::Inspector;
  state.handle_edge_navigation(false);
  EXPECT_EQ(state.transcript.inspector_scroll, kScrollEnd);
  // Ten steps from here would reach 65540; the offset must stop at 65535, the largest 16-bit
  // unsigned value, and not wrap round. The steps below zero check the other end.
  state.transcript.inspector_scroll = 65530;
  for (int i = 0; i < 10; ++i) state.handle_vertical_navigation(1);
  EXPECT_EQ(state.transcript.inspector_scroll, 65535);
  state.transcript.inspector_scroll = 0;
  state.handle_vertical_navigation(-1);
  state.handle_page_navigation(-10);
  EXPECT_EQ(state.transcript.inspector_scroll, 0);
}

TEST(PromptHistory, BrowsingKeepsTheTypedTextAside) {
  TuiState state;
  state.view.focus = Focus::Composer;
  state.composer.text = "typing";
  // Moving down does nothing unless history is being browsed, whether the history is empty, as
  // here, or filled, as below.
  state.handle_vertical_navigation(1);
  EXPECT_EQ(state.composer.text, "typing");

  state.composer.history = {"first", "second"};
  state.handle_vertical_navigation(1);
  EXPECT_EQ(state.composer.text, "typing");
  EXPECT_FALSE(state.composer.history_cursor.has_value());

  // The newest prompt is the last in the vector, so moving up reads it backwards and stays on the
  // oldest. The typed text is saved on the first step and not overwritten by later ones.
  for (std::string expected : {"second", "first", "first"}) {
    state.handle_vertical_navigation(-1);
    EXPECT_EQ(state.composer.text, expected);
  }
  EXPECT_EQ(state.composer.history_saved_text, "typing");
  state.handle_vertical_navigation(1);
  EXPECT_EQ(state.composer.text, "second");
  // Stepping past the newest prompt restores the typed text and clears both the cursor and the
  // saved copy.
  state.handle_vertical_navigation(1);
  EXPECT_EQ(state.composer.text, "typing");
  EXPECT_FALSE(state.composer.history_cursor.has_value());
  EXPECT_FALSE(state.composer.history_saved_text.has_value());

  // Page keys do not browse the history; only single steps do.
  state.handle_page_navigation(-10);
  EXPECT_EQ(state.composer.text, "typing");
}

}  // namespace
}  // namespace kelvane::tui
