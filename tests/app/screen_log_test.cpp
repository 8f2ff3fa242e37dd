/*
 * Checks where the log goes while a ScreenLog object lives and where it goes once that object is
 * destroyed. The path rule is tested on made-up environments, without touching any file. The
 * redirection is tested for real: XDG_STATE_HOME points into a temporary home, one line is logged
 * inside the object's scope and one after it, and the file is read back to see that it holds the
 * first line and not the second.
 */
#include "app/screen_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "log/log.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

TEST(ScreenLog, GoesToTheStateDirectory) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> path;
  };
  // An empty XDG_STATE_HOME counts as unset, so HOME decides; with neither there is no path at
  // all. XDG_DATA_HOME is set in the first case to show that it has no say.
  const Case cases[] = {
      {"xdg", {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, "/s/kelvane/kelvane.log"},
      {"empty xdg", {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/kelvane/kelvane.log"},
      {"no xdg", {{"HOME", "/h"}}, "/h/.local/state/kelvane/kelvane.log"},
      {"neither", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = screen_log_path(cli::environment_from(c.env));
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path);
  }
}

// The directory is made for the log, owner only, and the lines of the
// screen's time go there; then the log is the standard output's again.
TEST(ScreenLog, WritesIntoAnOwnerOnlyDirectoryWhileItLives) {
  const testing::TempDir home;
  const std::filesystem::path state = home.path() / "state";
  const testing::ScopedEnv xdg("XDG_STATE_HOME", state.string());
  // Both variables are in place before the ScreenLog is constructed, and the filter lets the
  // warnings below through.
  const testing::ScopedEnv filter(log::kFilterEnvVar, "kelvane=info");
  {
    const ScreenLog screen_log;
    KLOG_WARN("kelvane::test", "while the screen is up");
  }
  ::testing::internal::CaptureStdout();
  KLOG_WARN("kelvane::test", "after the screen");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("after the screen"), std::string::npos);
  const std::filesystem::path file = state / "kelvane" / "kelvane.log";
  const std::string logged = testing::read_text(file);
  EXPECT_NE(logged.find("while the screen is up"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("after the screen"), std::string::npos) << logged;
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode has to be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace kelvane::app
