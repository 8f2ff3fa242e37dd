// End to end: agentic runs in the built `kelvane` interface in a real
// terminal (tmux) against the stand-in model: a run typed in the composer
// with its progress and result, its workstreams listed, merged and the
// merge undone; then a run cancelled with Esc while its workers each run a
// command, which leaves no process, no workspace and no change behind; and
// a run whose workers all fail, each shown with its error.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "agentic/agentic_run_fixture.hpp"
#include "config/app_paths.hpp"
#include "state/artifact_store.hpp"
#include "state/local_state.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/processes.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace kelvane::app {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::TmuxSession;
using namespace std::chrono_literals;

constexpr std::string_view kAgenticChatPath = "/v1/chat/completions";
// Seconds no other process runs with, so that other runs of the tests
// beside this one cannot change the count.
const std::string kSleepMarker = "sleep " + kelvane::testing::unique_sleep_seconds(97);

class AgenticEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    // Outside git every workstream works in a copy, kept for a later merge.
    kelvane::testing::write_text(workspace() / "Makefile", "test:\n\t@true\n");
    kelvane::testing::write_text(home_.path() / ".config" / "kelvane" / "config.toml",
                                 "parallel_agent_limit = 3\nauto_merge_safe = false\n");
    hosted::serve_catalogue(svc_);
    hosted::serve_remote_sessions(svc_);
    // A task that says "stall" runs a long command and then stalls; any
    // other writes "feature.txt" and is done.
    svc_.on("POST", std::string(kAgenticChatPath))
        .handle([](const kelvane::testing::RecordedRequest& request) {
          const auto [role, content] = agentic::fixture::last_message(request);
          const bool stalls = request.body.find("stall") != std::string::npos;
          if (role == "tool") {
            if (!stalls) return hosted::answer("Done.");
            return kelvane::testing::Reply::sse({hosted::content_delta("Working"),
                                                 kelvane::testing::pause(60s), hosted::finish("stop"),
                                                 hosted::done()});
          }
          if (stalls) {
            return hosted::calls("call_sleep", "bash", nlohmann::json{{"command", kSleepMarker}}.dump());
          }
          return hosted::calls("call_feature", "write_file",
                               R"({"path":"feature.txt","content":"feature\n"})");
        });
  }

  std::filesystem::path workspace() const { return home_.path() / "work"; }
  config::AppPaths paths() const {
    const testing::EnvMap env = testing::home_environment(home_.path());
    return config::app_paths_from({.home = env.at("HOME"),
                                   .xdg_config_home = env.at("XDG_CONFIG_HOME"),
                                   .xdg_data_home = env.at("XDG_DATA_HOME")});
  }
  std::filesystem::path workspaces_dir() const {
    return paths().state_db_path.parent_path() / "agentic" / "workspaces";
  }
  std::size_t workspaces_left() const {
    if (!std::filesystem::exists(workspaces_dir())) return 0;
    const auto entries = std::filesystem::directory_iterator(workspaces_dir());
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
  }

  testing::EnvMap env() const {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = svc_.base_url();
    env["KELVANE_API_KEY"] = "k1";
    return env;
  }

  testing::TempDir home_;
  testing::StandIn svc_;
};

TEST_F(AgenticEndToEnd, ARunThenItsWorkstreamsMergedAndUndoneThenARunCancelled) {
  TmuxSession tui(KELVANE_BINARY, {"--safety-mode", "autonomous"}, env(), workspace(), 120, 40);
  ASSERT_TRUE(tui.wait_for_screen("Composer")) << tui.screen();

  // A run: the prompt, the progress of its workers, the summary.
  tui.type("/agentic Add the feature.");
  tui.keys({"Enter"});
  ASSERT_TRUE(tui.wait_for_all({"Last: agentic run complete", "Busy: no"}, 90s)) << tui.screen();
  EXPECT_NE(tui.screen().find("Agentic run arun_"), std::string::npos) << tui.screen();
  // The view followed the run past the prompt; the Events list holds it.
  tui.keys({"C-e"});
  ASSERT_TRUE(tui.wait_for_screen("/agentic Add the feature.")) << tui.screen();
  tui.keys({"C-e"});
  ASSERT_TRUE(tui.wait_until_gone("/agentic Add the feature.")) << tui.screen();
  EXPECT_FALSE(std::filesystem::exists(workspace() / "feature.txt"));

  // Its workstreams, one merged into the workspace, then the merge undone.
  tui.type("/agents");
  tui.keys({"Enter"});
  ASSERT_TRUE(tui.wait_for_screen("workstreams listed")) << tui.screen();
  const auto workstream = state::LocalState::open(paths().state_db_path)
                              .artifacts()
                              .latest_agentic_artifact(std::string("workstream"));
  ASSERT_TRUE(workstream);
  EXPECT_TRUE(tui.wait_for_screen(workstream->id)) << tui.screen();
  tui.type("/merge " + workstream->id);
  tui.keys({"Enter"});
  ASSERT_TRUE(tui.wait_for_all({"workstream merged", "merged 1 file(s)"})) << tui.screen();
  EXPECT_EQ(kelvane::testing::read_text(workspace() / "feature.txt"), "feature\n");
  tui.type("/undo");
  tui.keys({"Enter"});
  ASSERT_TRUE(tui.wait_for_screen("merge undone")) << tui.screen();
  EXPECT_FALSE(std::filesystem::exists(workspace() / "feature.txt"));
  const std::size_t kept_workspaces = workspaces_left();

  // A run cancelled with Esc while each worker runs its command.
  tui.type("/agentic stall on purpose");
  tui.keys({"Enter"});
  ASSERT_TRUE(kelvane::testing::eventually([] {
    return kelvane::testing::processes_running(kSleepMarker) >= 3;
  })) << tui.screen();
  tui.keys({"Escape"});
  ASSERT_TRUE(tui.wait_for_screen("cancel acknowledged", 30s)) << tui.screen();
  EXPECT_TRUE(kelvane::testing::eventually(
      [] { return kelvane::testing::processes_running(kSleepMarker) == 0; }, 30s));
  // Only this run's workspaces go; those of the run before stay.
  EXPECT_TRUE(kelvane::testing::eventually([&] { return workspaces_left() == kept_workspaces; }, 30s))
      << workspaces_left() << " vs " << kept_workspaces;
  EXPECT_FALSE(std::filesystem::exists(workspace() / "feature.txt"));
  EXPECT_EQ(tui.screen().find("agentic run cancelled"), std::string::npos) << tui.screen();

  tui.keys({"C-q"});
  EXPECT_EQ(tui.wait_for_exit(), 0) << tui.screen();
}

// Every model request of the workers fails: the run's answer on screen names
// each workstream with its error, the merge and the trust score.
TEST_F(AgenticEndToEnd, ARunWhoseWorkersAllFailShowsEachWorkstreamAndItsError) {
  svc_.reset("POST", std::string(kAgenticChatPath));
  svc_.on("POST", std::string(kAgenticChatPath))
      .json(500, R"({"error":{"message":"model-is-down"},"retry_after_seconds":0})");
  TmuxSession tui(KELVANE_BINARY, {}, env(), workspace(), 200, 50);
  ASSERT_TRUE(tui.wait_for_screen("Composer")) << tui.screen();

  tui.type("/agentic Add the feature.");
  tui.keys({"Enter"});
  ASSERT_TRUE(tui.wait_for_all({"Last: agentic run complete", "Busy: no"}, 90s)) << tui.screen();
  ASSERT_TRUE(tui.wait_for_all({"finished with status completed_needs_review. Trust score: red.",
                                "merge> no worker met safe auto-merge criteria", "trust> red"}))
      << tui.screen();
  const std::string screen = tui.screen();
  const auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("failed safe=false changes=0 risk="), 3u) << screen;
  EXPECT_GE(count("model-is-down"), 3u) << screen;

  tui.keys({"C-q"});
  EXPECT_EQ(tui.wait_for_exit(), 0) << tui.screen();
}

}  // namespace
}  // namespace kelvane::app
