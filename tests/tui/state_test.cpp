/*
 * Exercises the interface state without a terminal: each test builds a state over one fixed
 * session, changes it through its own methods or by writing fields directly, and reads back the
 * result. Much of it concerns keeping two selections in step, one counting transcript entries and
 * one counting navigator rows, where a run of background entries takes a single row. The rest
 * covers the composer's text, history and prompt queue, the entries and status lines that setting
 * changes leave behind, and the order in which focus moves.
 */
#include "tui/state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvane::tui {
namespace {

// The display name is absent unless a test gives one, which is what lets the catalogue lookup
// decide the name. The model id m1 is the one the catalogue cases match against.
session::SessionMetadata session_meta(std::optional<std::string> display_name = std::nullopt) {
  session::SessionMetadata metadata;
  metadata.id = "0123456789abcdef0123456789abcdef";
  metadata.cwd = "/work/project";
  metadata.model = "m1";
  metadata.model_display_name = std::move(display_name);
  return metadata;
}

protocol::ModelSummary catalog_model(std::string id, std::string display_name) {
  protocol::ModelSummary model;
  model.id = std::move(id);
  model.display_name = std::move(display_name);
  return model;
}

// The model passed separately repeats the metadata's m1, so the two never disagree in these tests.
// With no arguments the transcript and the catalogue are both empty.
TuiState state_with(std::vector<TranscriptEntry> transcript = {},
                    std::optional<std::string> display_name = {},
                    std::vector<protocol::ModelSummary> models = {}) {
  return TuiState::with_transcript(session_meta(std::move(display_name)), "m1", std::move(models),
                                   config::SafetyMode::Autonomous, config::ReasoningMode::RlmAuto,
                                   config::BusyInputMode::Queue, std::move(transcript));
}

TEST(TuiStateStart, FillsTheStartValuesAndSelectsTheLastEntry) {
  TuiState empty = state_with();
  EXPECT_EQ(empty.session.id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(empty.session.cwd, "/work/project");
  EXPECT_EQ(empty.session.model, "m1");
  EXPECT_EQ(empty.status, "idle");
  EXPECT_EQ(empty.view.focus, Focus::Composer);
  EXPECT_EQ(empty.view.inspector_tab, InspectorTab::Status);
  EXPECT_EQ(empty.view.expanded, ExpandedView::Closed);
  EXPECT_EQ(empty.modes.interaction, config::InteractionMode::Apply);
  EXPECT_EQ(empty.modes.reasoning, config::ReasoningMode::RlmAuto);
  EXPECT_FALSE(empty.view.navigator_visible);
  // Both selections are 0 on an empty transcript as well, so an index of 0 does not prove that
  // there is an entry to read.
  EXPECT_EQ(empty.transcript.raw_selection, 0u);
  EXPECT_EQ(empty.transcript.navigator_selection, 0u);

  // Two background entries form one row: the last entry's row is row 1.
  TuiState three = state_with(
      {plain_entry("You", "hi"), plain_entry("Model changed", ""), plain_entry("Queued prompt", "x")});
  // The raw selection counts entries and the navigator selection counts rows: entries 0, 1 and 2
  // become the rows {0} and {1, 2}, so the last entry has index 2 but sits in row 1.
  EXPECT_EQ(three.transcript.raw_selection, 2u);
  EXPECT_EQ(three.transcript.navigator_selection, 1u);
}

TEST(TuiStateStart, DisplayNameFromTheMetadataElseFromTheCatalogue) {
  struct Case {
    const char* name;
    std::optional<std::string> metadata_name;
    std::vector<protocol::ModelSummary> models;
    std::optional<std::string> expected;
  };
  // Blank names are treated differently by source. A single space from the metadata is kept as it
  // is, while a blank catalogue name is replaced by the model's id. The catalogue is searched by
  // exact id, so M1 does not match m1 and the name stays absent.
  const Case cases[] = {
      {"metadata name kept even when blank", " ", {catalog_model("m1", "Fast")}, " "},
      {"catalogue name", std::nullopt, {catalog_model("m0", "Other"), catalog_model("m1", "Fast")}, "Fast"},
      {"blank catalogue name gives the id", std::nullopt, {catalog_model("m1", " \t")}, "m1"},
      {"id compared exactly", std::nullopt, {catalog_model("M1", "Fast")}, std::nullopt},
      {"missing from the catalogue", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state_with({}, c.metadata_name, c.models).session.model_display_name, c.expected);
  }
}

TEST(TuiStatePush, SelectsTheNewEntryAndScrollsBothPanesToTheTop) {
  TuiState state = state_with({plain_entry("You", "a"), plain_entry("Assistant", "b")});
  // Selections and scroll offsets are moved off their start values first, since otherwise the push
  // could leave them alone and still pass.
  state.transcript.raw_selection = 0;
  state.transcript.navigator_selection = 0;
  state.transcript.scroll = 40;
  state.transcript.inspector_scroll = 7;
  state.push_transcript_entry(plain_entry("Error", "boom"));
  EXPECT_EQ(state.transcript.entries.size(), 3u);
  EXPECT_EQ(state.transcript.raw_selection, 2u);
  // None of the three titles is a background one, so each entry has its own row and the row number
  // equals the entry index.
  EXPECT_EQ(state.transcript.navigator_selection, 2u);
  EXPECT_EQ(state.transcript.scroll, 0);
  EXPECT_EQ(state.transcript.inspector_scroll, 0);
}

TEST(TuiStateNavigator, BackgroundRunsShareARowAndTheLiveRowComesLast) {
  TuiState state = state_with({plain_entry("You", "a"), plain_entry("Tool invocation (x)", ""),
                               plain_entry("Context handle", ""), plain_entry("Assistant", "b"),
                               plain_entry("Queued prompt", "")});
  // A background run of one entry still becomes a group, as entry 4 shows, so code that handles
  // targets cannot take a group to mean several entries.
  EXPECT_EQ(state.navigator_targets(),
            (std::vector<NavigatorTarget>{NavigatorEntryTarget{0}, NavigatorGroupTarget{{1, 2}},
                                          NavigatorEntryTarget{3}, NavigatorGroupTarget{{4}}}));
  // Entry 2 is the second member of the group {1, 2}; syncing must find the row that contains it,
  // row 1, and not only rows that begin with it.
  state.transcript.raw_selection = 2;
  state.sync_navigator_selection_with_raw();
  EXPECT_EQ(state.transcript.navigator_selection, 1u);

  // A blank draft is no live row; a selection past the end is pulled back.
  state.turn.draft_text = " \n";
  // Index 99 lies beyond the five entries, so it counts as the last one, entry 4, whose group is
  // row 3.
  state.transcript.raw_selection = 99;
  state.sync_navigator_selection_with_raw();
  EXPECT_EQ(state.transcript.navigator_selection, 3u);
  // Visible draft text adds a fifth row after the four made from entries. The next sync moves the
  // selection from row 3 to that live row, index 4.
  state.turn.draft_text = "partial answer";
  state.sync_navigator_selection_with_raw();
  EXPECT_EQ(state.navigator_targets().back(), NavigatorTarget{NavigatorLiveTarget{}});
  EXPECT_EQ(state.transcript.navigator_selection, 4u);
}

TEST(TuiStateComposer, EditsDropTheCompletionOnOffer) {
  TuiState state = state_with();
  const ComposerCompletionState offer{"/mo", {{"/model", "/model", "pick a model"}}, 0};
  // Puts the offer back before each edit, because the edit before it has already removed it;
  // without this, later checks would pass on an offer that was never there.
  const auto edit_drops_offer = [&](auto edit) {
    state.composer.completion = offer;
    edit();
    return !state.composer.completion.has_value();
  };
  // Characters go in as code points and are stored as UTF-8, here taking 1, 2 and 4 bytes, 7 in
  // all.
  EXPECT_TRUE(edit_drops_offer([&] { state.composer.push(U'a'); }));
  EXPECT_TRUE(edit_drops_offer([&] { state.composer.push(U'\u00e9'); }));
  EXPECT_TRUE(edit_drops_offer([&] { state.composer.push(U'\U0001F600'); }));
  EXPECT_EQ(state.composer.text, "a\xC3\xA9\xF0\x9F\x98\x80");
  // Backspace removes a whole code point rather than a byte: the text shrinks from 7 bytes to 3
  // and then to 1. Removing single bytes would leave broken UTF-8 behind.
  EXPECT_TRUE(edit_drops_offer([&] { state.composer.backspace(); }));
  EXPECT_EQ(state.composer.text, "a\xC3\xA9");
  EXPECT_TRUE(edit_drops_offer([&] { state.composer.backspace(); }));
  EXPECT_EQ(state.composer.text, "a");
  EXPECT_TRUE(edit_drops_offer([&] { state.composer.newline(); }));
  EXPECT_EQ(state.composer.text, "a\n");
  // The text is two characters long, so the third backspace meets an empty composer and must leave
  // it empty.
  state.composer.backspace();
  state.composer.backspace();
  state.composer.backspace();
  EXPECT_EQ(state.composer.text, "");
  EXPECT_TRUE(edit_drops_offer([&] { state.composer.clear_input(); }));
}

TEST(TuiStateComposer, ContinueLineTurnsOnlyATrailingBackslashIntoALineFeed) {
  struct Case {
    std::string composer;
    bool changed;
    std::string after;
  };
  // In these literals two backslashes stand for one character. It has to be the very last
  // character: a space after it leaves the text unchanged.
  const Case cases[] = {
      {"a\\", true, "a\n"}, {"\\", true, "\n"}, {"a\\ ", false, "a\\ "}, {"a", false, "a"}, {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.composer);
    TuiState state = state_with();
    state.composer.text = c.composer;
    state.composer.completion = ComposerCompletionState{c.composer, {{"x", "x", ""}}, 0};
    EXPECT_EQ(state.composer.continue_line(), c.changed);
    EXPECT_EQ(state.composer.text, c.after);
    // The offer goes only when the text changed; a call that returns false leaves both the text
    // and the completion as they were.
    EXPECT_EQ(state.composer.completion.has_value(), !c.changed);
  }
}

TEST(TuiStateComposer, ClearingRecordsNonEmptyTextsAndKeepsTheNewestHundred) {
  TuiState state = state_with();
  // Sets up a composer in the middle of browsing its history, so that clearing has a cursor and a
  // saved draft to drop.
  state.composer.history_cursor = 3;
  state.composer.history_saved_text = "draft";
  state.composer.text = "   ";
  state.composer.clear_input();
  // Only an empty text is kept out of the history. Three spaces are recorded untrimmed, while the
  // second clear, on empty text, adds nothing.
  EXPECT_EQ(state.composer.history, std::vector<std::string>{"   "});
  EXPECT_EQ(state.composer.text, "");
  EXPECT_FALSE(state.composer.history_cursor);
  EXPECT_FALSE(state.composer.history_saved_text);
  state.composer.clear_input();
  EXPECT_EQ(state.composer.history.size(), 1u);

  // The blank text already in the history makes 101 records with these 100 prompts, so the oldest
  // is dropped and prompt 1 moves to the front.
  for (int i = 1; i <= 100; ++i) {
    state.composer.text = "prompt " + std::to_string(i);
    state.composer.clear_input();
  }
  ASSERT_EQ(state.composer.history.size(), 100u);
  EXPECT_EQ(state.composer.history.front(), "prompt 1");
  EXPECT_EQ(state.composer.history.back(), "prompt 100");
}

TEST(TuiStateQueue, QueuedPromptsAddEntriesAndCountInTheStatus) {
  TuiState state = state_with();
  state.enqueue_prompt("first");
  state.enqueue_prompt("second");
  state.enqueue_prompt("third");
  EXPECT_EQ(state.status, "3 prompt(s) queued");
  EXPECT_EQ(state.transcript.entries.back(), plain_entry("Queued prompt", "third"));

  TuiState interrupting = state_with();
  interrupting.enqueue_prompt("a");
  interrupting.enqueue_prompt("b");
  // Queueing at the front also changes the status wording and adds a note to the entry. The queue
  // is now urgent, a, b, although the transcript lists the entries in the order they were queued.
  interrupting.enqueue_prompt_front("urgent");
  EXPECT_EQ(interrupting.status, "interrupt requested; 3 prompt(s) queued");
  EXPECT_EQ(interrupting.transcript.entries.back(),
            plain_entry("Queued prompt", "urgent\n\nThis prompt will run next after the active turn stops."));
  EXPECT_EQ(interrupting.transcript.raw_selection, 2u);
  const std::size_t entries = interrupting.transcript.entries.size();
  EXPECT_EQ(interrupting.composer.pop_queued_prompt(), "urgent");
  EXPECT_EQ(interrupting.composer.pop_queued_prompt(), "a");
  // Taking prompts off the queue leaves the transcript alone; the entries stay as a record of what
  // was queued.
  EXPECT_EQ(interrupting.transcript.entries.size(), entries);
  // Two of the three prompts were popped, so only b is left to clear and the count returned is 1.
  EXPECT_EQ(interrupting.composer.clear_queued_prompts(), 1u);
  EXPECT_EQ(interrupting.composer.pop_queued_prompt(), std::nullopt);
  EXPECT_EQ(interrupting.composer.clear_queued_prompts(), 0u);
  // Popping and clearing act on the composer alone and do not refresh the status, which still says
  // 3 with an empty queue. Callers that need a current count must set the status themselves.
  EXPECT_EQ(interrupting.status, "interrupt requested; 3 prompt(s) queued");
}

TEST(TuiStateSetters, EveryChangeIsRecordedEvenToTheSameValue) {
  TuiState state = state_with({}, "Fast");
  state.transcript.scroll = 12;
  struct Step {
    std::function<void()> apply;
    const char* title;
    const char* body;
    const char* status;
  };
  // The steps share one state and depend on their order, since each previous value is what an
  // earlier step left. The first sets autonomous over autonomous and is still recorded. The last
  // model has a blank name, so its label is the bare id m3 rather than a name with the id in
  // brackets.
  const Step steps[] = {
      {[&] { state.apply_safety_mode(config::SafetyMode::Autonomous); }, "Safety mode changed",
       "Previous: autonomous\nCurrent: autonomous", "safety mode changed"},
      {[&] { state.apply_safety_mode(config::SafetyMode::Guarded); }, "Safety mode changed",
       "Previous: autonomous\nCurrent: guarded", "safety mode changed"},
      {[&] { state.apply_reasoning_mode(config::ReasoningMode::RlmForce); }, "Reasoning mode changed",
       "Previous: rlm_auto\nCurrent: rlm_force", "reasoning mode changed"},
      {[&] { state.apply_busy_input_mode(config::BusyInputMode::Interrupt); }, "Busy input mode changed",
       "Previous: queue\nCurrent: interrupt", "busy input mode changed"},
      {[&] { state.apply_interaction_mode(config::InteractionMode::Review); }, "Interaction mode changed",
       "Previous: apply\nCurrent: review", "interaction mode changed"},
      {[&] { state.apply_model_change(catalog_model("m2", "Deep")); }, "Model changed",
       "Previous: Fast (m1)\nCurrent: Deep (m2)", "model changed"},
      {[&] { state.apply_model_change(catalog_model("m3", "  ")); }, "Model changed",
       "Previous: Deep (m2)\nCurrent: m3", "model changed"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    step.apply();
    EXPECT_EQ(state.transcript.entries.back(), plain_entry(step.title, step.body));
    EXPECT_EQ(state.status, step.status);
    EXPECT_EQ(state.transcript.raw_selection, state.transcript.entries.size() - 1);
    EXPECT_EQ(state.transcript.scroll, 0);
  }
  EXPECT_EQ(state.modes.safety, config::SafetyMode::Guarded);
  EXPECT_EQ(state.modes.reasoning, config::ReasoningMode::RlmForce);
  EXPECT_EQ(state.modes.busy_input, config::BusyInputMode::Interrupt);
  EXPECT_EQ(state.modes.interaction, config::InteractionMode::Review);
  EXPECT_EQ(state.session.model, "m3");
  // The blank catalogue name is not stored; the id takes its place, as it does when a state is
  // first built.
  EXPECT_EQ(state.session.model_display_name, "m3");
}

TEST(ModelLabel, NamesTheDisplayNameOnlyWhenItAddsSomething) {
  EXPECT_EQ(format_current_model_label("m", std::nullopt), "m");
  EXPECT_EQ(format_current_model_label("m", " \t"), "m");
  EXPECT_EQ(format_current_model_label("m", "m"), "m");
  EXPECT_EQ(format_current_model_label("m", "Fast"), "Fast (m)");
  // The comparison with the id is exact and the name is shown untrimmed, so one leading space is
  // enough to count as a different name.
  EXPECT_EQ(format_current_model_label("m", " m"), " m (m)");
}

TEST(TuiStateFocus, CyclesThroughTheShownPanes) {
  TuiState state = state_with();
  std::vector<Focus> hidden;
  // With the navigator hidden there are three panes, so the fourth step shows the wrap back to the
  // first pane reached.
  for (int i = 0; i < 4; ++i) {
    state.view.cycle_focus();
    hidden.push_back(state.view.focus);
  }
  EXPECT_EQ(hidden,
            (std::vector<Focus>{Focus::Transcript, Focus::Inspector, Focus::Composer, Focus::Transcript}));

  state.view.navigator_visible = true;
  // The first loop ended on the transcript, so focus is set back to the composer to start the
  // second cycle from the same place. The events pane now comes first after it.
  state.view.focus = Focus::Composer;
  std::vector<Focus> shown;
  for (int i = 0; i < 4; ++i) {
    state.view.cycle_focus();
    shown.push_back(state.view.focus);
  }
  EXPECT_EQ(shown, (std::vector<Focus>{Focus::Events, Focus::Transcript, Focus::Inspector, Focus::Composer}));
}

}  // namespace
}  // namespace kelvane::tui
