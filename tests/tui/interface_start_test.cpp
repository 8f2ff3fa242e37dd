// The state the full-screen interface opens with on a session.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/interactive/interactive_driver.hpp"
#include "repo_profile/profile_store.hpp"
#include "support/interface_loop.hpp"
#include "time/timestamp.hpp"
#include "tui/run.hpp"

namespace kelvane::tui {
namespace {

using kelvane::testing::InterfaceRig;

TEST(InterfaceStart, ASessionWithHistoryOpensOnItsTranscriptAndRecapWithTheControllersModes) {
  // Both modes are set through the controller's configuration, so finding them in the state shows
  // that they were taken over from there.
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
                                      .models = {},
                                      .resumed = true};
  const TuiState state = initial_state(session, rig.controller);
  // The question, the answer and the recap make at least three entries. ASSERT is needed because
  // front() and back() below are undefined on an empty list.
  ASSERT_GE(state.transcript.entries.size(), 3u);
  EXPECT_EQ(state.transcript.entries.front().title, "You");
  EXPECT_EQ(state.transcript.entries.back().title, "Resume recap");
  // The selection starts on the last entry, which is the recap, so the session opens at its end
  // and not at the old question.
  EXPECT_EQ(state.transcript.raw_selection, state.transcript.entries.size() - 1);
  EXPECT_EQ(state.modes.interaction, config::InteractionMode::Plan);
  EXPECT_EQ(state.modes.busy_input, config::BusyInputMode::Interrupt);
  // The rig has no repository profile, and the state must say so.
  EXPECT_EQ(state.session.profile_state, repo_profile::ProfileState::Missing);
  EXPECT_EQ(state.session.id, rig.session.snapshot().id);
}

TEST(InterfaceStart, ANewSessionHasNoRecap) {
  InterfaceRig rig;
  // resumed is left out and takes its default, which must not bring a recap. With no events
  // either, the transcript has nothing to show.
  const app::InterfaceSession session{
      .store = rig.store, .controller = rig.controller, .handle = rig.session, .events = {}, .models = {}};
  const TuiState state = initial_state(session, rig.controller);
  EXPECT_TRUE(state.transcript.entries.empty());
}

// A session this process has had open all along is no possible crash:
// only one taken up from an earlier process is recapped, whatever events
// opening a new one wrote (the repository profile's record).
TEST(InterfaceStart, OnlyAResumedSessionOpensWithARecap) {
  InterfaceRig rig;
  const session::SessionEvent profile_loaded =
      session::SessionEvent::RepoProfileLoaded{time::now_utc(), "/work/repo", "repo-1", 2};
  const session::SessionEvent asked =
      session::SessionEvent::UserMessage{time::now_utc(), "earlier question", std::nullopt};
  struct Case {
    const char* name;
    std::vector<session::SessionEvent> events;
    bool resumed;
    bool recap;
  };
  // The second and third cases have the same events and differ only in resumed, so that flag alone
  // must decide on the recap. The first shows that a session whose only event is the profile
  // record gets none.
  const Case cases[] = {
      {"new, in a repository with a profile", {profile_loaded}, false, false},
      {"back from the account screen", {asked, profile_loaded}, false, false},
      {"resumed", {asked, profile_loaded}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const app::InterfaceSession session{.store = rig.store,
                                        .controller = rig.controller,
                                        .handle = rig.session,
                                        .events = c.events,
                                        .models = {},
                                        .resumed = c.resumed};
    const TuiState state = initial_state(session, rig.controller);
    // Looks through all entries, not just the last, so a recap in any position would count.
    const bool recapped =
        std::any_of(state.transcript.entries.begin(), state.transcript.entries.end(),
                    [](const TranscriptEntry& entry) { return entry.title == "Resume recap"; });
    EXPECT_EQ(recapped, c.recap);
  }
}

// Text left in the composer of an earlier interface is put back unsent. The line break in the
// sample must survive, since it is part of the draft and does not submit it.
TEST(InterfaceStart, TheComposerHoldsTheTextCarriedOver) {
  InterfaceRig rig;
  const app::InterfaceSession session{.store = rig.store,
                                      .controller = rig.controller,
                                      .handle = rig.session,
                                      .events = {},
                                      .models = {},
                                      .composer_text = "half a question\nand more"};
  EXPECT_EQ(initial_state(session, rig.controller).composer.text, "half a question\nand more");
}

}  // namespace
}  // namespace kelvane::tui
