/*
 * Checks how the locations of the config, data and state directories are derived from a home
 * directory and optional XDG values. The first three tests pass the values in a PathSources, so
 * the environment does not affect them; the last two set environment variables and go through
 * app_paths(), which reads them itself. Expected file paths are built from the expected base
 * directories.
 */
#include "config/app_paths.hpp"

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "fs/read_file.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::config {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

TEST(AppPaths, FollowsTheXdgLayout) {
  struct Case {
    const char* what;
    PathSources sources;
    std::string config_dir;
    std::string data_dir;
  };
  // An XDG value for config or data counts only when it is an absolute path: "cfg" and "./data"
  // give the same directories under /h as unset or empty ones.
  const Case cases[] = {
      {"home only", {"/h", std::nullopt, std::nullopt}, "/h/.config/kelvane", "/h/.local/share/kelvane"},
      {"absolute xdg", {"/h", "/cfg", "/data"}, "/cfg/kelvane", "/data/kelvane"},
      {"relative xdg ignored", {"/h", "cfg", "./data"}, "/h/.config/kelvane", "/h/.local/share/kelvane"},
      {"empty xdg ignored", {"/h", "", ""}, "/h/.config/kelvane", "/h/.local/share/kelvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AppPaths p = app_paths_from(c.sources);
    EXPECT_EQ(p.config_dir, c.config_dir);
    EXPECT_EQ(p.config_file, c.config_dir + "/config.toml");
    EXPECT_EQ(p.daemon_token_path, c.config_dir + "/daemon-token");
    EXPECT_EQ(p.sessions_dir, c.data_dir + "/sessions");
    EXPECT_EQ(p.repo_profiles_dir, c.data_dir + "/repo-profiles");
    EXPECT_EQ(p.skills_dir, c.data_dir + "/skills");
    EXPECT_EQ(p.state_db_path, c.data_dir + "/state.sqlite");
  }
}

// The state directory follows the log's rule: an XDG value that is set,
// not empty and valid UTF-8, else the home's.
TEST(AppPaths, TheStateDirectoryFollowsTheLogsRule) {
  struct Case {
    const char* what;
    std::optional<std::string> xdg_state_home;
    std::string state_dir;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "/h/.local/state/kelvane"},
      {"empty", "", "/h/.local/state/kelvane"},
      {"set", "/st", "/st/kelvane"},
      {"not UTF-8", "/st\xff", "/h/.local/state/kelvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PathSources sources{"/h", std::nullopt, std::nullopt, c.xdg_state_home};
    EXPECT_EQ(app_paths_from(sources).state_dir, c.state_dir);
    // Both routes apply the same rule, so the two results must agree; state_base_dir stops one
    // level above the kelvane directory.
    EXPECT_EQ(state_base_dir(c.xdg_state_home, "/h").value() / "kelvane", c.state_dir);
  }
  // With neither value there is no base at all, which is an empty result here and not an error.
  EXPECT_EQ(state_base_dir(std::nullopt, std::nullopt), std::nullopt);
}

// Usable XDG values for config and data do not make up for a missing home; unset and empty count
// alike.
TEST(AppPaths, WithoutAHomeDirectoryFails) {
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    try {
      app_paths_from({home, "/cfg", "/data"});
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full_text(), "could not determine config directories for kelvane");
    }
  }
}

TEST(AppPaths, ReadsTheEnvironmentAndCreatesNothing) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv d("XDG_DATA_HOME", (home.path() / "xdg-data").string());
  ScopedEnv s("XDG_STATE_HOME", (home.path() / "xdg-state").string());
  const AppPaths first = app_paths();
  EXPECT_EQ(first.config_file, home.path() / ".config/kelvane/config.toml");
  EXPECT_EQ(first.state_db_path, home.path() / "xdg-data/kelvane/state.sqlite");
  EXPECT_EQ(first.state_dir, home.path() / "xdg-state/kelvane");
  EXPECT_EQ(app_paths(), first);
  // The XDG directories lie under home as well, so one emptiness check covers the paths computed
  // above.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(AppPaths, EmptyHomeFallsBackToThePasswordDatabase) {
  const auto passwd_home = fs::passwd_home_dir();
  if (!passwd_home) GTEST_SKIP() << "no password entry for this user";
  // app_paths_from fails on an empty home, so this works only if app_paths() replaces it with the
  // password entry's directory first.
  ScopedEnv h("HOME", "");
  ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(app_paths().config_dir, std::filesystem::path(*passwd_home) / ".config/kelvane");
}

}  // namespace
}  // namespace kelvane::config
