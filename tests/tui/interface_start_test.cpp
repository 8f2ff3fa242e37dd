// The state the full-screen interface opens with on a session.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/interface_loop.hpp"
#include "time/timestamp.hpp"
#include "tui/run.hpp"

namespace kelvane::tui {
namespace {

using kelvane::testing::InterfaceRig;

TEST(InterfaceStart, ASessionWithHistoryOpensOnItsTranscriptAndRecapWithTheControllersModes) {
  InterfaceRig rig([](config::RuntimeConfig& cfg) {
    cfg.interaction_mode = config::InteractionMode::Plan;
    cfg.busy_input_mode = config::BusyInputMode::Interrupt;
  });
  const std::vector<session::SessionEvent> events = {
      session::SessionEvent::UserMessage{time::now_utc(), "earlier question", std::nullopt},
      session::SessionEvent::AssistantMessage{
          time::now_utc(), "earlier answer", {}, {}, "stop", std::nullopt},
  };
  const app::InterfaceSession session{.store = rig.store,
                                      .controller = rig.controller,
                                      .handle = rig.session,
                                      .events = events,
                                      .models = {}};
  const TuiState state = initial_state(session, rig.controller);
  ASSERT_GE(state.transcript.entries.size(), 3u);
  EXPECT_EQ(state.transcript.entries.front().title, "You");
  EXPECT_EQ(state.transcript.entries.back().title, "Resume recap");
  EXPECT_EQ(state.transcript.raw_selection, state.transcript.entries.size() - 1);
  EXPECT_EQ(state.modes.interaction, config::InteractionMode::Plan);
  EXPECT_EQ(state.modes.busy_input, config::BusyInputMode::Interrupt);
  EXPECT_EQ(state.session.profile_state, repo_profile::ProfileState::Missing);
  EXPECT_EQ(state.session.id, rig.session.snapshot().id);
}

TEST(InterfaceStart, ANewSessionHasNoRecap) {
  InterfaceRig rig;
  const app::InterfaceSession session{
      .store = rig.store, .controller = rig.controller, .handle = rig.session, .events = {}, .models = {}};
  const TuiState state = initial_state(session, rig.controller);
  EXPECT_TRUE(state.transcript.entries.empty());
}

}  // namespace
}  // namespace kelvane::tui
