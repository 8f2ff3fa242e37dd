/*
 * Checks where resolve_daemon_token takes the daemon's token from and what it leaves on disk. Each
 * test builds its paths under a fresh temporary directory, so no state passes between tests. A
 * configured value that is not blank wins over the file, a file holding a usable token is read and
 * trimmed, and otherwise a new token is written and returned. The last two tests cover a failed
 * write and a directory that cannot be created.
 */
#include "daemon/server/daemon_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::daemon {
namespace {

namespace fsys = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Only puts paths together and creates nothing on disk, so a case can start without the config
// directory.
config::AppPaths token_paths(const fsys::path& root) {
  config::AppPaths paths;
  paths.config_dir = root / "config" / "kelvane";
  paths.daemon_token_path = paths.config_dir / "daemon-token";
  return paths;
}

// lstat reports on a link itself, not its target, so a link left at the token path would not show
// the target's mode. The mask drops the file type bits and keeps the permission bits.
unsigned mode_of(const fsys::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// regex_match must cover the whole string, so a token returned with its newline still attached
// would fail here.
bool is_generated(const std::string& token) { return std::regex_match(token, std::regex("xq_[0-9a-f]{32}")); }

TEST(DaemonToken, ConfiguredTokenWinsUnlessBlank) {
  TempDir dir;
  const config::AppPaths paths = token_paths(dir.path());
  write_text(paths.daemon_token_path, "from-file\n");
  // A configured token keeps its surrounding blanks, unlike one read from the file.
  EXPECT_EQ(resolve_daemon_token(paths, std::string("  spaced  ")), "  spaced  ");
  EXPECT_EQ(resolve_daemon_token(paths, std::string(" \t\n")), "from-file");
  EXPECT_EQ(resolve_daemon_token(paths, std::nullopt), "from-file");
}

TEST(DaemonToken, StoredTokenIsTrimmedAndItsFileTightened) {
  struct Case {
    std::string content;
    unsigned mode;
    unsigned mode_after;
  };
  // The mode changes only if it grants something to group or others: 0644, 0640 and 0666 become
  // 0600, while 0400 stays and gains no write bit.
  const std::vector<Case> cases = {
      {"tok\n", 0600, 0600}, {"\n  tok \n\n", 0644, 0600}, {"tok", 0640, 0600},
      {"tok\n", 0400, 0400}, {"tok\n", 0666, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + " " + std::to_string(c.mode));
    TempDir dir;
    const config::AppPaths paths = token_paths(dir.path());
    write_text(paths.daemon_token_path, c.content);
    ASSERT_EQ(::chmod(paths.daemon_token_path.c_str(), c.mode), 0);
    EXPECT_EQ(resolve_daemon_token(paths, std::nullopt), "tok");
    EXPECT_EQ(mode_of(paths.daemon_token_path), c.mode_after);
  }
}

TEST(DaemonToken, UnusableFileIsReplacedByANewTokenForTheOwnerOnly) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {"missing directory", std::nullopt, 0},
      {"blank file", std::string(" \n\t\n"), 0644},
      {"not UTF-8", std::string("\xFF\xFE tok\n"), 0644},
      {"empty file", std::string(), 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const config::AppPaths paths = token_paths(dir.path());
    if (c.content) {
      write_text(paths.daemon_token_path, *c.content);
      ASSERT_EQ(::chmod(paths.daemon_token_path.c_str(), c.mode), 0);
    }
    const std::string token = resolve_daemon_token(paths, std::nullopt);
    EXPECT_TRUE(is_generated(token)) << token;
    EXPECT_EQ(read_text(paths.daemon_token_path), token + "\n");
    // A prefix of 3 characters, 32 hex digits and the newline make 36 bytes.
    EXPECT_EQ(fsys::file_size(paths.daemon_token_path), 36u);
    EXPECT_EQ(mode_of(paths.daemon_token_path), 0600u);
    // Read back, the same token.
    EXPECT_EQ(resolve_daemon_token(paths, std::nullopt), token);
  }
}

// A link planted where the token file belongs is neither read nor followed:
// the file it points at keeps its content and mode.
TEST(DaemonToken, LinkInPlaceOfTheFileIsReplacedNotFollowed) {
  TempDir dir;
  const config::AppPaths paths = token_paths(dir.path());
  const fsys::path elsewhere = dir.path() / "elsewhere";
  write_text(elsewhere, "secret-of-someone-else\n");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  fsys::create_directories(paths.config_dir);
  fsys::create_symlink(elsewhere, paths.daemon_token_path);

  const std::string token = resolve_daemon_token(paths, std::nullopt);
  EXPECT_TRUE(is_generated(token));
  EXPECT_FALSE(fsys::is_symlink(paths.daemon_token_path));
  EXPECT_EQ(read_text(elsewhere), "secret-of-someone-else\n");
  EXPECT_EQ(mode_of(elsewhere), 0644u);
}

TEST(DaemonToken, UnwritableDirectoryFailsWithTheWriteContext) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  const config::AppPaths paths = token_paths(dir.path());
  fsys::create_directories(paths.config_dir);
  // Without the write bit no file can be created in the directory, though lookups in it still
  // work.
  ASSERT_EQ(::chmod(paths.config_dir.c_str(), 0500), 0);
  const Error e = testing::error_of([&] { resolve_daemon_token(paths, std::nullopt); });
  ::chmod(paths.config_dir.c_str(), 0700);
  EXPECT_EQ(std::string(e.what()), "write " + paths.daemon_token_path.string());
}

TEST(DaemonToken, ParentThatIsAFileFailsWithTheCreateContext) {
  TempDir dir;
  config::AppPaths paths = token_paths(dir.path());
  // A plain file takes the parent's place, so config/kelvane cannot be made. The expected message
  // names the wanted directory, not the file in the way.
  write_text(dir.path() / "config", "a file");
  const Error e = testing::error_of([&] { resolve_daemon_token(paths, std::nullopt); });
  EXPECT_EQ(std::string(e.what()), "create " + paths.config_dir.string());
}

}  // namespace
}  // namespace kelvane::daemon
