// End to end: the built `kelvane` in a real terminal (tmux) showing an
// answer with emoji that the terminal draws as clusters of its own width
// (a family joined with ZWJ, a flag): the frame drawn change by change
// reads as the same frame drawn whole after a resize, with no stray
// characters and no border out of place.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace kelvane::app {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::TmuxSession;
using namespace std::chrono_literals;

TEST(WideClustersEndToEnd, AFrameWithJoinedEmojiReadsAsTheSameFrameDrawnWhole) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  const testing::TempDir home;
  const std::filesystem::path workspace = home.path() / "work";
  std::filesystem::create_directories(workspace);
  testing::StandIn svc;
  hosted::serve_catalogue(svc);
  hosted::serve_remote_sessions(svc);
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string flag = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";
  svc.on("POST", "/v1/chat/completions")
      .sse({hosted::content_delta("A family " + family + " then"), testing::pause(300ms),
            hosted::content_delta(" a flag " + flag + " and the end"), hosted::finish("stop"),
            hosted::done()});
  testing::EnvMap env = testing::home_environment(home.path());
  env["KELVANE_API_BASE_URL"] = svc.base_url();
  env["KELVANE_API_KEY"] = "k1";

  TmuxSession tui(KELVANE_BINARY, {}, env, workspace, 120, 40);
  ASSERT_TRUE(tui.wait_for_screen("Composer")) << tui.screen();
  tui.type("show emoji");
  tui.keys({"Enter"});
  ASSERT_TRUE(tui.wait_for_all({"and the end", "Busy: no"})) << tui.screen();
  // Nothing changes any more: the screen as the changes drew it.
  std::string changed = tui.screen();
  for (std::string again; (again = tui.screen()) != changed;) changed = again;

  tui.resize(80, 24);
  ASSERT_TRUE(tui.wait_until_gone("Status │ Selection │ Diff")) << tui.screen();
  tui.resize(120, 40);
  ASSERT_TRUE(tui.wait_for_screen("Status │ Selection │ Diff")) << tui.screen();
  // What a terminal shows inside the cells of a cluster it draws at its own
  // width is its own business (tmux joins a character to a cluster that
  // ends in a ZWJ even after a cursor move); everything else is the same.
  const auto rows_outside_clusters = [](const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream lines(screen);
    for (std::string row; std::getline(lines, row);) {
      const auto family = row.find("A family ");
      const auto flag = row.find(" then a flag ");
      const auto end = row.find(" and the end");
      if (family != std::string::npos && flag != std::string::npos && end != std::string::npos) {
        row = row.substr(0, family) + "A family [cluster] then a flag [cluster]" + row.substr(end);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  std::vector<std::string> whole;
  EXPECT_TRUE(testing::eventually(
      [&] {
        whole = rows_outside_clusters(tui.screen());
        return whole == rows_outside_clusters(changed);
      },
      10s))
      << "drawn by changes:\n"
      << changed << "\ndrawn whole:\n"
      << tui.screen();
  tui.keys({"C-q"});
  EXPECT_EQ(tui.wait_for_exit(), 0);
}

}  // namespace
}  // namespace kelvane::app
