/*
 * Checks how a turn's stage reports are kept in the transcript: a report either rewrites the entry
 * of the phase in progress or appends a new one. The tests drive a TuiState through set_turn_stage
 * and compare its entries flattened to "title: body" strings. What a call does depends on the
 * calls before it, through what state.turn remembers, so the order of the steps is part of each
 * case. update_stage_entry, which takes a bare vector and an index, is tested apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/runtime_event.hpp"
#include "tui/state.hpp"
#include "tui/turn/runtime_events.hpp"

namespace kelvane::tui {
namespace {

using Event = controller::RuntimeEvent;

struct StageStep {
  TurnStage stage;
  std::string body;
};

std::vector<std::string> stage_entries(const TuiState& state) {
  std::vector<std::string> out;
  for (const auto& entry : state.transcript.entries) out.push_back(entry.title + ": " + entry.body);
  return out;
}

TEST(TurnStages, EntriesAreRewrittenWhileThePhaseGoesOn) {
  struct Case {
    const char* name;
    std::vector<StageStep> steps;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"queued and running share one entry",
       {{TurnStage::Queued, "q1"}, {TurnStage::Running, "r1"}, {TurnStage::Queued, "q2"}},
       {"Turn stage: queued: q2"}},
      {"tooling interrupts running",
       {{TurnStage::Running, "r1"}, {TurnStage::Tooling, "t1"}, {TurnStage::Running, "r2"}},
       {"Turn stage: running: r1", "Turn stage: tooling: t1", "Turn stage: running: r2"}},
      {"tooling twice",
       {{TurnStage::Tooling, "t1"}, {TurnStage::Tooling, "t2"}},
       {"Turn stage: tooling: t2"}},
      {"finalizing follows only itself",
       {{TurnStage::Finalizing, "f1"}, {TurnStage::Finalizing, "f2"}, {TurnStage::Running, "r1"}},
       {"Turn stage: finalizing: f2", "Turn stage: running: r1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state;
    // The steps share one state on purpose: q1, r1, q2 end as the single entry "queued: q2", while
    // r1, t1, r2 leave three, because tooling closes the running entry and the later running
    // report may not reach back over it.
    for (const auto& step : c.steps) state.set_turn_stage(step.stage, step.body, std::nullopt);
    EXPECT_EQ(stage_entries(state), c.entries);
    EXPECT_EQ(state.turn.stage, c.steps.back().stage);
    EXPECT_EQ(state.turn.last_stage, c.steps.back().stage);
  }
}

TEST(TurnStages, ANewPromptAppendsItsFirstStage) {
  TuiState state;
  state.set_turn_stage(TurnStage::Running, "r1", std::nullopt);
  state.apply_runtime_event(Event::UserPrompt{"next"});
  // The prompt clears last_stage. Without that, r2 would count as the same running phase and
  // overwrite r1, which stands above the prompt.
  EXPECT_EQ(state.turn.last_stage, std::nullopt);
  state.set_turn_stage(TurnStage::Running, "r2", std::nullopt);
  EXPECT_EQ(stage_entries(state),
            (std::vector<std::string>{"Turn stage: running: r1", "You: next", "Turn stage: running: r2"}));
}

TEST(TurnStages, SelectionKeepsUpWithTheTurnOrStaysAndScrollOffsetsDoNotMove) {
  struct Case {
    const char* name;
    std::size_t selection;  // two entries and the live row
    std::size_t expected;
  };
  const Case cases[] = {
      {"live row stays selected below the new entry", 2, 3},
      {"live row past the end", 9, 3},
      {"older entry stays selected", 0, 0},
      {"newest entry moves to the new entry", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state;
    state.transcript.entries = {plain_entry("You", "a"), plain_entry("Assistant", "b")};
    // An active turn adds the live row after the stored entries, so with two entries index 2 is a
    // valid selection and becomes 3 once the stage entry is appended.
    state.turn.active = true;
    state.transcript.raw_selection = c.selection;
    state.transcript.scroll = 5;
    state.transcript.inspector_scroll = 6;
    state.set_turn_stage(TurnStage::Running, "r", std::nullopt);
    EXPECT_EQ(state.transcript.entries.size(), 3u);
    EXPECT_EQ(state.transcript.raw_selection, c.expected);
    EXPECT_EQ(state.transcript.scroll, 5);
    EXPECT_EQ(state.transcript.inspector_scroll, 6);
  }
}

TEST(TurnStages, StaleStageIndexAppends) {
  TuiState state;
  state.set_turn_stage(TurnStage::Running, "r1", std::nullopt);
  // The index remembered for r1 now points past the end of an empty vector. The next report must
  // notice this and append, recording 0 as the new index.
  state.transcript.entries.clear();
  state.set_turn_stage(TurnStage::Running, "r2", std::nullopt);
  EXPECT_EQ(stage_entries(state), std::vector<std::string>{"Turn stage: running: r2"});
  EXPECT_EQ(state.turn.stage_entry_index, 0u);
}

TEST(TurnStages, UpdateStageEntryRewritesWholeOrReportsAStaleIndex) {
  TranscriptEntry original = plain_entry("Tool result (x)", "old");
  original.handle_ids = {"h1"};
  original.diff = "patch";
  std::vector<TranscriptEntry> entries{original};
  const session::ExecutionTrace trace{"tree", std::nullopt, std::nullopt, 0};

  EXPECT_FALSE(update_stage_entry(entries, 1, "Turn stage: running", "new", trace));
  EXPECT_EQ(entries, std::vector<TranscriptEntry>{original});

  EXPECT_TRUE(update_stage_entry(entries, 0, "Turn stage: running", "new", trace));
  // The expected entry has neither the old handle_ids nor the old diff: a rewrite replaces the
  // entry as a whole and carries nothing over.
  TranscriptEntry expected = plain_entry("Turn stage: running", "new");
  expected.trace = trace;
  EXPECT_EQ(entries, std::vector<TranscriptEntry>{expected});
}

}  // namespace
}  // namespace kelvane::tui
