// Composer lines through the command dispatch: the commands that act on
// the interface and its settings, the fall-backs for unknown commands and
// plain prompts, and which failures end the loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "session/record/session_event.hpp"
#include "skills/skills.hpp"
#include "tui/loop_fixture.hpp"

namespace kelvane::tui {
namespace {

using E = session::SessionEvent;

class CommandDispatchTest : public testing::LoopFixture, public ::testing::Test {};

TEST_F(CommandDispatchTest, SettingCommandsChangeTheInterfaceAndTheController) {
  struct Case {
    const char* line;
    std::string entry_title;
    std::string status;
    std::function<bool(const TuiState&, const controller::Controller&)> applied;
  };
  const std::vector<Case> cases = {
      {"/safety guarded", "Safety mode changed", "safety mode changed",
       [](const TuiState& s, const controller::Controller& c) {
         return s.modes.safety == config::SafetyMode::Guarded &&
                c.config().safety_mode == config::SafetyMode::Guarded;
       }},
      {"/reasoning rlm_force", "Reasoning mode changed", "reasoning mode changed",
       [](const TuiState& s, const controller::Controller& c) {
         return s.modes.reasoning == config::ReasoningMode::RlmForce &&
                c.config().reasoning_mode == config::ReasoningMode::RlmForce;
       }},
      {"/review", "Interaction mode changed", "interaction mode changed",
       [](const TuiState& s, const controller::Controller& c) {
         return s.modes.interaction == config::InteractionMode::Review &&
                c.config().interaction_mode == config::InteractionMode::Review;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(enter(c.line), CommandOutcome::Continue);
    EXPECT_TRUE(c.applied(state_, controller_));
    EXPECT_EQ(last_entry().title, c.entry_title);
    EXPECT_EQ(state_.status, c.status);
    EXPECT_EQ(state_.composer.text, "");
    EXPECT_EQ(state_.composer.history.back(), c.line);
  }
}

TEST_F(CommandDispatchTest, SafetyAndReasoningAppendNoEventButModeChangesAlwaysDo) {
  enter("/safety guarded");
  enter("/reasoning standard");
  EXPECT_TRUE(events().empty());

  // Unchanged modes are recorded all the same; the busy mode stays with the
  // interface.
  enter("/apply");
  enter("/busy queue");
  enter("/busy interrupt");
  const std::vector<E> recorded = events();
  ASSERT_EQ(recorded.size(), 3u);
  const auto& interaction = std::get<E::InteractionModeChanged>(recorded[0].value);
  EXPECT_EQ(interaction.previous_mode, config::InteractionMode::Apply);
  EXPECT_EQ(interaction.mode, config::InteractionMode::Apply);
  const auto& same_busy = std::get<E::BusyInputModeChanged>(recorded[1].value);
  EXPECT_EQ(same_busy.previous_mode, config::BusyInputMode::Queue);
  EXPECT_EQ(same_busy.mode, config::BusyInputMode::Queue);
  const auto& busy = std::get<E::BusyInputModeChanged>(recorded[2].value);
  EXPECT_EQ(busy.previous_mode, config::BusyInputMode::Queue);
  EXPECT_EQ(busy.mode, config::BusyInputMode::Interrupt);
  EXPECT_EQ(state_.modes.busy_input, config::BusyInputMode::Interrupt);
  EXPECT_EQ(last_entry().body, "Previous: queue\nCurrent: interrupt");
}

TEST_F(CommandDispatchTest, HelpClearAndQueueClear) {
  enter("/help");
  EXPECT_EQ(last_entry(), plain_entry("Command reference", command_reference_text()));
  EXPECT_EQ(state_.status, "command reference shown");

  state_.composer.text = "draft";
  enter("/clear");
  EXPECT_EQ(state_.status, "composer cleared");
  EXPECT_EQ(state_.composer.text, "");

  for (const std::size_t queued : {0u, 2u}) {
    SCOPED_TRACE(queued);
    for (std::size_t i = 0; i < queued; ++i) state_.enqueue_prompt("p" + std::to_string(i));
    state_.status = "before";
    enter("/queue clear");
    EXPECT_EQ(last_entry(),
              plain_entry("Queue cleared", "Removed " + std::to_string(queued) + " queued prompt(s)."));
    EXPECT_TRUE(state_.composer.queued_prompts.empty());
    EXPECT_EQ(state_.status, "before");
  }
}

TEST_F(CommandDispatchTest, QuitLeavesTheComposerAndEndsEvenDuringATurn) {
  state_.turn.active = true;
  EXPECT_EQ(enter("/quit"), CommandOutcome::Quit);
  EXPECT_EQ(state_.composer.text, "/quit");
  EXPECT_TRUE(state_.composer.history.empty());
}

TEST_F(CommandDispatchTest, PickerCommandsOpenOnlyBetweenTurns) {
  state_.turn.active = true;
  state_.status = "running";
  const std::size_t entries = state_.transcript.entries.size();
  for (const char* line : {"/model", "/session"}) {
    SCOPED_TRACE(line);
    enter(line);
    EXPECT_EQ(state_.composer.text, "");
    EXPECT_FALSE(state_.pickers.model || state_.pickers.session);
    EXPECT_EQ(state_.transcript.entries.size(), entries);
    EXPECT_EQ(state_.status, "running");
  }

  state_.turn.active = false;
  enter("/model");
  ASSERT_TRUE(state_.pickers.model);
  enter("/session");
  ASSERT_TRUE(state_.pickers.session);
  ASSERT_EQ(state_.pickers.session->sessions.size(), 1u);
  EXPECT_EQ(state_.pickers.session->sessions[0].id, state_.session.id);
}

TEST_F(CommandDispatchTest, UnknownCommandsAreShownUnlessTheyNameASavedSkill) {
  skills::create_skill(controller_.config().paths.skills_dir, "search", std::nullopt,
                       "# Search\nLook around.");
  // Submitted prompts wait in the queue while a turn runs.
  state_.turn.active = true;

  // Usage errors of known commands share the unknown command's title.
  const std::pair<const char*, const char*> shown[] = {
      {"/nosuch thing", "Unknown slash command `/nosuch`. Try `/help`."},
      {"/", "Unknown slash command `/`. Try `/help`."},
      {"/safety bogus", "Unsupported safety mode `bogus`. Expected `autonomous` or `guarded`."},
      {"/remember user", "Missing memory text after target."},
      {"/queue", "Missing queue command: use `/queue clear`."},
  };
  for (const auto& [line, message] : shown) {
    SCOPED_TRACE(line);
    state_.status = "before";
    enter(line);
    EXPECT_EQ(last_entry(), plain_entry("Unknown slash command", message));
    EXPECT_EQ(state_.status, "unknown slash command");
    EXPECT_EQ(state_.composer.text, "");
  }
  EXPECT_TRUE(state_.composer.queued_prompts.empty());

  // "/search" without a query is a usage error, but it names a skill: the
  // line goes to the model as typed.
  enter("  /search  ");
  ASSERT_FALSE(state_.composer.queued_prompts.empty());
  EXPECT_EQ(state_.composer.queued_prompts.back(), "/search");
  EXPECT_NE(last_entry().title, "Unknown slash command");

  enter("  fix the build  ");
  EXPECT_EQ(state_.composer.queued_prompts.back(), "fix the build");
  EXPECT_EQ(state_.composer.text, "");
}

TEST_F(CommandDispatchTest, FailedSessionWritesEndTheLoopAfterTheModeChanged) {
  break_session_log();
  for (const char* line : {"/plan", "/busy interrupt"}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(enter(line), Error);
  }
  EXPECT_EQ(state_.modes.interaction, config::InteractionMode::Plan);
  EXPECT_EQ(state_.modes.busy_input, config::BusyInputMode::Interrupt);
}

TEST_F(CommandDispatchTest, AFailedSessionListingIsShownAndTheLoopGoesOn) {
  // A store whose root is a file cannot be listed.
  std::filesystem::remove_all(home_.path() / "sessions");
  { std::ofstream(home_.path() / "sessions") << "not a directory"; }
  EXPECT_EQ(enter("/session"), CommandOutcome::Continue);
  EXPECT_EQ(last_entry().title, "Command failed");
  EXPECT_NE(last_entry().body.find("read "), std::string::npos) << last_entry().body;
  EXPECT_EQ(state_.status, "command failed");
  EXPECT_EQ(state_.composer.text, "");
  EXPECT_FALSE(state_.pickers.session);
}

}  // namespace
}  // namespace kelvane::tui
