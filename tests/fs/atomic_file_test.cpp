/*
 * Writes files through atomic_write_bytes in real temporary directories and checks both the target
 * and the names left around it. The bytes go to a hidden temporary file beside the target, which
 * is then renamed over it, so a failure in either step must leave the old target and no temporary
 * file. atomic_temp_path, which builds the temporary name, is also checked alone. Some tests
 * change state of the whole process, such as the umask, the current directory or the file-size
 * limit, and so restore it or run in a child.
 */
#include "fs/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::fs {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_text;
using kelvane::testing::TempDir;
using kelvane::testing::write_text;

// Sorted because directory_iterator gives entries in no fixed order. Hidden names are listed too,
// so a leftover temporary file makes the comparisons in the tests fail.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file type and keeps the permission, set-ID and sticky bits: a regular file with
  // st_mode 0100644 gives 0644.
  return st.st_mode & 07777;
}

// Sets the umask for a scope and puts the earlier one back at its end. Scopes must nest, because
// each restores the mask it found: the inner one goes first and gives the outer mask back.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

const std::string kHex32 = "[0-9a-f]{32}";

TEST(AtomicTempPath, NamesTheFileBesideItsTarget) {
  struct Case {
    std::string target;
    std::string pattern;
  };
  // regex_match has to cover the whole path, so each pattern fixes the directory as well as the
  // name. Repeated and trailing slashes and "." parts drop out, while a last part that is ".." or
  // not valid UTF-8 is replaced by the name kelvane.
  const Case cases[] = {
      {"/d/session.json", "/d/\\.session\\.json\\." + kHex32 + "\\.tmp"},
      {"/config.toml", "/\\.config\\.toml\\." + kHex32 + "\\.tmp"},
      {"notes.txt", "\\.notes\\.txt\\." + kHex32 + "\\.tmp"},
      {"a//b/c.txt/", "a/b/\\.c\\.txt\\." + kHex32 + "\\.tmp"},
      {"/d/./e", "/d/\\.e\\." + kHex32 + "\\.tmp"},
      {"/d/..", "/d/\\.kelvane\\." + kHex32 + "\\.tmp"},
      {"/d/\xff\xfe", "/d/\\.kelvane\\." + kHex32 + "\\.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_TRUE(std::regex_match(atomic_temp_path(c.target).string(), std::regex(c.pattern)))
        << atomic_temp_path(c.target);
  }
  // Two calls for one target must differ, so that two writers do not share a temporary file.
  EXPECT_NE(atomic_temp_path("/d/x"), atomic_temp_path("/d/x"));
}

TEST(AtomicTempPath, RootAndEmptyPathHaveNoParent) {
  for (const std::string target : {"/", "//", ""}) {
    SCOPED_TRACE(target);
    try {
      atomic_write_bytes(target, "x");
      FAIL() << "no error";
    } catch (const Error& e) {
      // The message repeats the target as it was given: "//" is not shortened to "/".
      EXPECT_EQ(e.full_text(), target + " has no parent directory");
    }
  }
}

TEST(AtomicWrite, CreatesAndReplacesWithoutLeavingTemporaryFiles) {
  TempDir dir;
  const auto target = dir.path() / "session.json";
  atomic_write_bytes(target, "first");
  EXPECT_EQ(read_text(target), "first");
  // The length is passed because the literal holds a zero byte, where construction from a plain C
  // string would stop after "sec". All 3 + 1 + 3 = 7 bytes must come back.
  atomic_write_bytes(target, std::string("sec\0ond", 7),
                     {.durability = Durability::Flush, .mode = std::nullopt});
  EXPECT_EQ(read_text(target), std::string("sec\0ond", 7));
  atomic_write_bytes(target, "");
  EXPECT_EQ(read_text(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"session.json"});
}

TEST(AtomicWrite, AFixedTemporaryNameReplacesWhatAKilledWriterLeft) {
  TempDir dir;
  const auto target = dir.path() / "a.txt";
  write_text(target, "old");
  write_text(dir.path() / ".fixed.tmp", "left by a killed writer");
  // The link's target does not exist, so writing through the link would create "elsewhere", and
  // the check further down would see it.
  stdfs::create_symlink(dir.path() / "elsewhere", dir.path() / ".link.tmp");
  atomic_write_bytes(target, "new", {.temp_name = ".fixed.tmp"});
  EXPECT_EQ(read_text(target), "new");
  // A link at the name is removed, never written through.
  atomic_write_bytes(target, "newer", {.temp_name = ".link.tmp"});
  EXPECT_EQ(read_text(target), "newer");
  EXPECT_FALSE(stdfs::exists(dir.path() / "elsewhere"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.txt"});
}

// The descriptors this process holds on files named `name` that are gone
// from their directory.
int descriptors_on_deleted(const std::string& name) {
  int count = 0;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    // An error code instead of an exception, because an entry can vanish between listing and
    // reading it; the iterator's own descriptor is among those listed.
    std::error_code ec;
    const std::string link = stdfs::read_symlink(e.path(), ec).string();
    // Linux ends the link of an open but unlinked file with " (deleted)". The name may stand
    // anywhere in the link, since the link holds a full path.
    if (!ec && link.find(name) != std::string::npos && link.ends_with(" (deleted)")) ++count;
  }
  return count;
}

// Letting the replaced file go in the background changes nothing a reader
// sees, and the last reference to the old file is dropped soon after; a
// failed rename keeps no reference at all.
TEST(AtomicWrite, ReplacedFileLetGoInTheBackgroundIsReleased) {
  TempDir dir;
  const auto target = dir.path() / "session.json";
  const AtomicWriteOptions later{.release_replaced_in_background = true};
  atomic_write_bytes(target, "first", later);
  // Each round replaces the file of the write before it, so five old files ("first" and "next 0"
  // to "next 3") have to be let go.
  for (int i = 0; i < 5; ++i) atomic_write_bytes(target, "next " + std::to_string(i), later);
  EXPECT_EQ(read_text(target), "next 4");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"session.json"});
  int held = descriptors_on_deleted("session.json");
  // The release happens at a time the test cannot know, so it looks again every 10 ms and gives up
  // after about 10 s of sleeping.
  for (int waited_ms = 0; held > 0 && waited_ms < 10000; waited_ms += 10) {
    ::usleep(10000);
    held = descriptors_on_deleted("session.json");
  }
  EXPECT_EQ(held, 0);

  const auto adir = dir.path() / "adir";
  stdfs::create_directory(adir);
  // Counting opens a descriptor of its own, but it does so in both counts, so they are equal when
  // the failed write has closed what it opened.
  const auto open_before = std::distance(stdfs::directory_iterator("/proc/self/fd"), {});
  EXPECT_THROW(atomic_write_bytes(adir, "x", later), Error);
  EXPECT_EQ(std::distance(stdfs::directory_iterator("/proc/self/fd"), {}), open_before);
}

TEST(AtomicWrite, BareFileNameLandsInTheCurrentDirectory) {
  TempDir dir;
  // The current directory belongs to the whole process, so it is put back before the checks, which
  // use full paths.
  const auto old_cwd = stdfs::current_path();
  stdfs::current_path(dir.path());
  atomic_write_bytes("bare.txt", "hello");
  stdfs::current_path(old_cwd);
  EXPECT_EQ(read_text(dir.path() / "bare.txt"), "hello");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"bare.txt"});
}

TEST(AtomicWrite, ModeIsExactWhenGivenAndFollowsUmaskOtherwise) {
  TempDir dir;
  UmaskScope mask(022);
  const auto plain = dir.path() / "plain";
  atomic_write_bytes(plain, "x");
  // With no mode given, the usual 0666 is cut by the umask: 0666 & ~022 = 0644.
  EXPECT_EQ(mode_of(plain), 0644u);

  const auto secret = dir.path() / "config.toml";
  write_text(secret, "old");
  ::chmod(secret.c_str(), 0644);
  atomic_write_bytes(
      secret, "api_key = \"k\"\n",
      {.durability = Durability::Flush, .mode = stdfs::perms::owner_read | stdfs::perms::owner_write});
  EXPECT_EQ(mode_of(secret), 0600u);

  // The mask takes away the owner's write bit: 0600 & ~0277 = 0400. The 0600 expected below
  // therefore shows that a given mode is applied in full, whatever the umask is.
  UmaskScope strict(0277);  // would leave the owner unable to write
  atomic_write_bytes(secret, "again", {.mode = stdfs::perms::owner_read | stdfs::perms::owner_write});
  EXPECT_EQ(mode_of(secret), 0600u);
}

TEST(AtomicWrite, MissingDirectoryFailsOnTheTemporaryFileAndCreatesNothing) {
  TempDir dir;
  const auto target = dir.path() / "missing" / "f.txt";
  try {
    atomic_write_bytes(target, "x");
    FAIL() << "no error";
  } catch (const Error& e) {
    // Two links: the step that failed with the path it worked on, then the system's text for the
    // errno.
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_TRUE(std::regex_match(e.chain()[0], std::regex("write " + (dir.path() / "missing").string() +
                                                          "/\\.f\\.txt\\." + kHex32 + "\\.tmp")))
        << e.chain()[0];
    EXPECT_EQ(e.chain()[1], "No such file or directory");
    ASSERT_NE(e.find<OsErrorMarker>(), nullptr);
    EXPECT_EQ(e.find<OsErrorMarker>()->errnum, ENOENT);
  }
  // The missing parent was not created on the way either.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  const auto target = dir.path() / "adir";
  stdfs::create_directory(target);
  // Gives the directory contents, so the end of the test can tell that the failed rename left them
  // alone.
  write_text(target / "inside", "keep");
  try {
    atomic_write_bytes(target, "x");
    FAIL() << "no error";
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_TRUE(std::regex_match(e.chain()[0], std::regex("rename " + dir.path().string() + "/\\.adir\\." +
                                                          kHex32 + "\\.tmp to " + target.string())))
        << e.chain()[0];
    // rename(2) refuses to put a plain file over a directory with EISDIR. The temporary file has
    // been written by then, so this covers the clean-up after the last step.
    EXPECT_EQ(e.chain()[1], "Is a directory");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"adir"});
  EXPECT_EQ(read_text(target / "inside"), "keep");
}

// A write that fails half-way (the file-size limit is hit after the first
// bytes) must leave the old contents and no temporary file. Runs in a child
// so the limit does not touch the test process.
TEST(AtomicWrite, WriteFailingHalfWayKeepsTheOldFile) {
  TempDir dir;
  const auto target = dir.path() / "main.rs";
  write_text(target, "old contents");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Both exits written here use _exit, which runs no destructors, so the child's copy of dir is
  // not destroyed while the parent still needs the directory.
  if (child == 0) {
    // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. When it
    // is ignored, the write fails with EFBIG instead and can be reported as an Error.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      // 1 << 20 is 1048576 bytes, 256 times the limit of 4096, so the start of the data fits and
      // the rest cannot.
      atomic_write_bytes(target, std::string(1 << 20, 'n'),
                         {.durability = Durability::Flush, .mode = std::nullopt});
    } catch (const Error& e) {
      // rfind with position 0 tests for a prefix: the failing step must be the write, not the
      // rename.
      const bool ok = e.chain().size() == 2 && e.chain()[0].rfind("write ", 0) == 0 &&
                      e.find<OsErrorMarker>() != nullptr && e.find<OsErrorMarker>()->errnum == EFBIG;
      ::_exit(ok ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: wrong error";
  EXPECT_EQ(read_text(target), "old contents");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"main.rs"});
}

}  // namespace
}  // namespace kelvane::fs
