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
  ASSERT_GE(state.transcript.size(), 3u);
  EXPECT_EQ(state.transcript.front().title, "You");
  EXPECT_EQ(state.transcript.back().title, "Resume recap");
  EXPECT_EQ(state.raw_selection, state.transcript.size() - 1);
  EXPECT_EQ(state.interaction_mode, config::InteractionMode::Plan);
  EXPECT_EQ(state.busy_input_mode, config::BusyInputMode::Interrupt);
  EXPECT_EQ(state.profile_state, repo_profile::ProfileState::Missing);
  EXPECT_EQ(state.session_id, rig.session.snapshot().id);
}

TEST(InterfaceStart, ANewSessionHasNoRecap) {
  InterfaceRig rig;
  const app::InterfaceSession session{
      .store = rig.store, .controller = rig.controller, .handle = rig.session, .events = {}, .models = {}};
  const TuiState state = initial_state(session, rig.controller);
  EXPECT_TRUE(state.transcript.empty());
}

}  // namespace
}  // namespace kelvane::tui
