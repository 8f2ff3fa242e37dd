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
#include "text/display_width.hpp"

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
  // No cell ends with a ZWJ, so nothing the terminal writes later joins
  // a cluster: every cell, those of the clusters included, is the same.
  std::string whole;
  EXPECT_TRUE(testing::eventually([&] { return (whole = tui.screen()) == changed; }, 10s))
      << "drawn by changes:\n"
      << changed << "\ndrawn whole:\n"
      << whole;
  tui.keys({"C-q"});
  EXPECT_EQ(tui.wait_for_exit(), 0);
}

// The screen once nothing changes any more: as the changes drew it.
std::string settled_screen(const TmuxSession& tui) {
  std::string shown = tui.screen();
  for (std::string again; (again = tui.screen()) != shown;) shown = again;
  return shown;
}

std::vector<std::string> rows_of(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream lines(screen);
  for (std::string row; std::getline(lines, row);) rows.push_back(row);
  return rows;
}

// A family of four joined with ZWJ, in an answer that streams on after it
// and in the composer, typed and cleared, at 100 × 30: what the changes
// drew is what a whole redraw draws, cell for cell, and every row of a box
// ends in its border at the last column.
TEST(WideClustersEndToEnd, AFamilyJoinedWithZwjLeavesNothingStaleInTheTranscriptOrTheComposer) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  const testing::TempDir home;
  const std::filesystem::path workspace = home.path() / "work";
  std::filesystem::create_directories(workspace);
  testing::StandIn svc;
  hosted::serve_catalogue(svc);
  hosted::serve_remote_sessions(svc);
  const std::string zwj = "\xE2\x80\x8D";
  const std::string family =
      "\xF0\x9F\x91\xA9" + zwj + "\xF0\x9F\x91\xA9" + zwj + "\xF0\x9F\x91\xA7" + zwj + "\xF0\x9F\x91\xA6";
  svc.on("POST", "/v1/chat/completions")
      .sse({hosted::content_delta("Family: " + family + " end."), testing::pause(300ms),
            hosted::content_delta(" Then a plain line,"), testing::pause(300ms),
            hosted::content_delta(" and a plain close."), hosted::finish("stop"), hosted::done()});
  testing::EnvMap env = testing::home_environment(home.path());
  env["KELVANE_API_BASE_URL"] = svc.base_url();
  env["KELVANE_API_KEY"] = "k1";

  constexpr int kWidth = 100;
  constexpr int kHeight = 30;
  TmuxSession tui(KELVANE_BINARY, {}, env, workspace, kWidth, kHeight);
  ASSERT_TRUE(tui.wait_for_screen("Composer")) << tui.screen();
  const auto expect_whole = [&](const char* what) {
    SCOPED_TRACE(what);
    const std::string changed = settled_screen(tui);
    for (const std::string& row : rows_of(changed)) {
      if (row.starts_with("│")) {
        EXPECT_EQ(text::display_width(row), std::size_t{kWidth}) << row;
      }
    }
    // The tab strip is too narrow for the whole of "Selection" at 60.
    tui.resize(60, 20);
    ASSERT_TRUE(tui.wait_until_gone("│ Selection")) << tui.screen();
    tui.resize(kWidth, kHeight);
    ASSERT_TRUE(tui.wait_for_screen("│ Selection")) << tui.screen();
    std::string whole;
    EXPECT_TRUE(testing::eventually([&] { return (whole = tui.screen()) == changed; }, 10s))
        << "drawn by changes:\n"
        << changed << "\ndrawn whole:\n"
        << whole;
  };

  tui.type("show the family");
  tui.keys({"Enter"});
  ASSERT_TRUE(tui.wait_for_all({"and a plain close.", "Busy: no"})) << tui.screen();
  expect_whole("the answer");

  // The composer's text row is the 28th; the family takes two cells.
  tui.type(family + " c");
  ASSERT_TRUE(testing::eventually([&] { return tui.cursor() == std::pair{5, 27}; }, 10s)) << tui.screen();
  expect_whole("the family typed");
  tui.keys({"Escape"});
  ASSERT_TRUE(testing::eventually([&] { return tui.cursor() == std::pair{1, 27}; }, 10s)) << tui.screen();
  expect_whole("the composer cleared");
  EXPECT_EQ(rows_of(tui.screen()).at(27), "│" + std::string(kWidth - 2, ' ') + "│");

  tui.keys({"C-q"});
  EXPECT_EQ(tui.wait_for_exit(), 0);
}

}  // namespace
}  // namespace kelvane::app
