// The program's own directories (configuration, data, state) in a fresh
// home: created owner-only, while ones that exist keep their mode.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/fault_handler.hpp"
#include "cli/parser.hpp"
#include "config/file_config.hpp"
#include "support/kelvane_home.hpp"

namespace kelvane::app {
namespace {

using kelvane::testing::KelvaneHome;

unsigned own_directory_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

/// Makes the configuration, data and state directories of `home` the way
/// the program does: the configuration written, a memory saved through the
/// binary, a fault recorded.
void make_own_directories(const KelvaneHome& home) {
  config::write_file_config(home.paths(), config::FileConfig{.model = "m1"}, false);
  const kelvane::testing::BinaryResult saved = home.kelvane({"memory", "remember", "user", "likes tea"});
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  record_fault({"x", "y:1"},
               cli::environment_from({{"XDG_STATE_HOME", (home.path() / ".local" / "state").string()}}));
}

TEST(OwnDirectories, AreCreatedOwnerOnlyInAFreshHome) {
  const KelvaneHome home;
  make_own_directories(home);
  EXPECT_EQ(own_directory_mode(home.paths().config_dir), 0700u);
  EXPECT_EQ(own_directory_mode(home.data_dir()), 0700u);
  EXPECT_EQ(own_directory_mode(home.path() / ".local" / "state" / "kelvane"), 0700u);
}

TEST(OwnDirectories, ThoseThatExistKeepTheirMode) {
  const KelvaneHome home;
  const std::filesystem::path state_dir = home.path() / ".local" / "state" / "kelvane";
  for (const auto& dir : {home.paths().config_dir, home.data_dir(), state_dir}) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
  }
  make_own_directories(home);
  for (const auto& dir : {home.paths().config_dir, home.data_dir(), state_dir}) {
    EXPECT_EQ(own_directory_mode(dir), 0755u) << dir;
  }
}

}  // namespace
}  // namespace kelvane::app
