/*
 * Tests opening, examining and creating things relative to a directory descriptor, with the rule
 * that a confined path may not pass through a link or climb out. The OpenBeneath tests run once
 * for each way of resolving and call open_beneath directly; the PathScopes tests go through the
 * scope object and contrast a confined scope with an unconfined one. Both fixtures lay out an "in"
 * directory beside an "outside" one, so an escape shows up as the wrong text read or a new entry
 * outside.
 */
#include "fs/path_scope.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "fs/input_file.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::fs {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::error_of;
using kelvane::testing::read_text;
using kelvane::testing::TempDir;
using kelvane::testing::write_text;

// Gives 0 for an error that carries no OS code, so a check for a non-zero result also proves that
// the marker is there.
int errno_of(const Error& e) {
  const auto* os = e.find<OsErrorMarker>();
  return os == nullptr ? 0 : os->errnum;
}

// Takes the descriptor over and reads once, at most 256 bytes, which is enough for the short texts
// here. A failed read gives an empty string, the same as an empty file.
std::string text_of(UniqueFd fd) {
  std::string out(256, '\0');
  const ssize_t n = ::read(fd.get(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// "in" holds the scope's directory; "outside" lies beside it.
class OpenBeneath : public ::testing::TestWithParam<BeneathMethod> {
 protected:
  void SetUp() override {
    in = temp.path() / "in";
    outside = temp.path() / "outside";
    // Nothing else creates "in" and "outside", so the fixture relies on write_text making missing
    // parents, and these writes must come before the links and open_directory.
    write_text(in / "sub" / "file.txt", "inside");
    write_text(outside / "secret.txt", "outside");
    stdfs::create_symlink(outside, in / "link_out");
    stdfs::create_symlink("sub", in / "link_in");
    stdfs::create_symlink("sub/file.txt", in / "link_file");
    // The target does not exist, so an open with O_CREAT that followed this link would create
    // planted.txt outside, where a test can find it.
    stdfs::create_symlink(outside / "planted.txt", in / "dangling");
    dir = open_directory(in.string());
  }

  // Resolves from the fixture's descriptor with the method under test; mode matters only when
  // flags contain O_CREAT.
  UniqueFd open(const std::string& path, int flags = O_RDONLY, mode_t mode = 0) const {
    return open_beneath(dir.get(), path, flags, mode, GetParam());
  }

  TempDir temp;
  stdfs::path in, outside;
  UniqueFd dir;
};

TEST_P(OpenBeneath, OpensWhatLiesBeneathWithoutLinks) {
  for (const char* path : {"sub/file.txt", "./sub//file.txt", "sub/./file.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(text_of(open(path)), "inside");
  }
  // The empty path and "." both name the scope's own directory, and a trailing slash on a
  // directory is accepted.
  for (const char* path : {"", ".", "sub", "sub/"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(open(path, O_PATH | O_DIRECTORY));
  }
  // O_EXCL makes the open fail if the name exists, so success shows that this call created the
  // file.
  UniqueFd created = open("sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created);
  ASSERT_EQ(::write(created.get(), "new", 3), 3);
  EXPECT_EQ(read_text(in / "sub" / "new.txt"), "new");
}

// Every step that could lead out is refused, a link that stays inside
// included, and nothing is created at the end of a link.
TEST_P(OpenBeneath, NoStepLeadsOut) {
  const struct {
    std::string path;
    int flags;
  } cases[] = {
      {"..", O_PATH},
      {"../outside/secret.txt", O_RDONLY},
      {"sub/../../outside/secret.txt", O_RDONLY},
      {(outside / "secret.txt").string(), O_RDONLY},
      {"/", O_PATH},
      {"link_out/secret.txt", O_RDONLY},
      {"link_out", O_PATH},
      {"link_in/file.txt", O_RDONLY},
      {"link_file", O_RDONLY},
      {"link_file", O_PATH},
      {"dangling", O_WRONLY | O_CREAT},
      {"link_out/new.txt", O_WRONLY | O_CREAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Error e = error_of([&] { open(c.path, c.flags, 0600); });
    const int err = errno_of(e);
    // The code depends on which step is refused and by which method, so three are accepted. ENOENT
    // is not among them: a path must be refused for where it leads, not because something is
    // missing.
    EXPECT_TRUE(err == EXDEV || err == ELOOP || err == ENOTDIR) << e.what();
  }
  // The magic links of /proc lead wherever their process looks.
  const UniqueFd proc_self = open_directory("/proc/self");
  // In /proc/self, "root" is a link to the process's root directory, so following it would lead to
  // /etc/hostname on the real system.
  const Error magic =
      error_of([&] { open_beneath(proc_self.get(), "root/etc/hostname", O_RDONLY, 0, GetParam()); });
  EXPECT_NE(errno_of(magic), 0) << magic.what();

  EXPECT_FALSE(stdfs::exists(outside / "planted.txt"));
  EXPECT_FALSE(stdfs::exists(outside / "new.txt"));
}

// A thread swaps the directory "sub" for a link to the outside directory as
// fast as it can while files are opened through it: an open either reaches
// the file inside or fails, never the one outside.
TEST_P(OpenBeneath, ASwappedDirectoryNeverLeadsOut) {
  // Gives the outside directory a file of the same name but other text, so an escaping open would
  // succeed and be counted instead of failing with ENOENT.
  write_text(outside / "file.txt", "outside");
  stdfs::create_symlink(outside, in / "swap");
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps the two names in one atomic step, so "sub" exists at every moment, as
  // either the directory or the link. A second swap restores the first state, which lets the loop
  // run without any cleanup.
  std::thread swapper([&] {
    const std::string a = (in / "sub").string();
    const std::string b = (in / "swap").string();
    while (!done.load(std::memory_order_relaxed))
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside = 0;
  int out = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Stops at 200000 opens or after half a second, whichever comes first. Any text other than
  // "inside", even an empty read, counts as out.
  for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; ++i) {
    try {
      (text_of(open("sub/file.txt")) == "inside" ? inside : out) += 1;
    } catch (const Error&) {
      // Met the link: refused.
    }
  }
  // The flag must be set before the join, or the swapper would loop forever. It guards no other
  // data, so a relaxed load is enough in the thread.
  done = true;
  swapper.join();
  EXPECT_EQ(out, 0);
  // Without this, a run in which every open was refused would pass without having tested anything.
  EXPECT_GT(inside, 0);
}

// The expectations are the same for all three values, so the methods must agree on what is opened
// and what is refused.
INSTANTIATE_TEST_SUITE_P(Methods, OpenBeneath,
                         ::testing::Values(BeneathMethod::Auto, BeneathMethod::Openat2,
                                           BeneathMethod::NameByName));

class PathScopes : public ::testing::Test {
 protected:
  void SetUp() override {
    in = temp.path() / "in";
    outside = temp.path() / "outside";
    stdfs::create_directories(in);
    stdfs::create_directories(outside);
    stdfs::create_symlink(outside, in / "link_out");
  }
  // Opens the directory anew on each call, so a test can ask for several scopes in a row.
  PathScope beneath() const { return PathScope::beneath(open_directory(in.string())); }

  TempDir temp;
  stdfs::path in, outside;
};

TEST_F(PathScopes, MakeDirectoriesCreatesWhatIsMissingAndNothingThroughALink) {
  const PathScope scope = beneath();
  EXPECT_TRUE(scope.make_directories("a/b/c"));
  EXPECT_TRUE(stdfs::is_directory(in / "a/b/c"));
  EXPECT_TRUE(scope.make_directories("a/b/c"));  // there already
  // The empty path is the scope's own directory, so there is nothing to make.
  EXPECT_TRUE(scope.make_directories(""));

  write_text(in / "file", "f");
  EXPECT_EQ(errno_of(error_of([&] { scope.make_directories("file/sub"); })), ENOTDIR);
  EXPECT_NE(errno_of(error_of([&] { scope.make_directories("link_out/new/deeper"); })), 0);
  // The error alone would not prove this: "new" could have been made outside before a later step
  // failed.
  EXPECT_TRUE(stdfs::is_empty(outside));

  // Not confined, a link on the way is followed.
  const PathScope anywhere = PathScope::anywhere();
  EXPECT_TRUE(anywhere.make_directories((in / "link_out" / "x" / "y").string()));
  EXPECT_TRUE(stdfs::is_directory(outside / "x" / "y"));
}

TEST_F(PathScopes, StatusFollowsALinkOnlyWhenNotConfined) {
  write_text(outside / "f.txt", "f");
  EXPECT_NE(errno_of(error_of([&] { beneath().status("link_out"); })), 0);
  EXPECT_TRUE(S_ISDIR(PathScope::anywhere().status((in / "link_out").string()).st_mode));
  EXPECT_TRUE(S_ISDIR(beneath().status("").st_mode));
}

TEST_F(PathScopes, AStatusThatCannotBeHadIsNothingWhenAskedIfPossible) {
  write_text(in / "file", "f");
  // Must be an ASSERT, because the next line reads a status from the same path without checking
  // that there is one.
  ASSERT_TRUE(beneath().status_if_possible("file").has_value());
  EXPECT_TRUE(S_ISREG(beneath().status_if_possible("file")->st_mode));
  EXPECT_FALSE(beneath().status_if_possible("missing").has_value());
  EXPECT_FALSE(beneath().status_if_possible("link_out").has_value());
  EXPECT_FALSE(beneath().status_if_possible("../outside").has_value());
  EXPECT_FALSE(PathScope::anywhere().status_if_possible((in / "missing").string()).has_value());
  ASSERT_TRUE(PathScope::anywhere().status_if_possible((in / "link_out").string()).has_value());
}

TEST_F(PathScopes, StatusOfAPathAndTheTargetOfALink) {
  write_text(outside / "f.txt", "f");
  const std::string link = (in / "link_out").string();
  ASSERT_TRUE(status_of(link, true).has_value());
  EXPECT_TRUE(is_directory(*status_of(link, true)));
  // With false the link itself is examined, and a link is not a directory even when it points to
  // one.
  EXPECT_FALSE(is_directory(*status_of(link, false)));
  EXPECT_TRUE(is_regular_file(*status_of((outside / "f.txt").string(), false)));
  EXPECT_FALSE(status_of((in / "missing").string(), false).has_value());
  EXPECT_EQ(link_target(link), outside.string());
  // A file that is no link and a path that does not exist give the same answer, so callers cannot
  // tell them apart by this.
  EXPECT_EQ(link_target((outside / "f.txt").string()), std::nullopt);
  EXPECT_EQ(link_target((in / "missing").string()), std::nullopt);
  write_text(in / "sub" / "g.txt", "g");
  EXPECT_TRUE(beneath().open_location("sub/g.txt"));
  EXPECT_NE(errno_of(error_of([&] { beneath().open_location("link_out/f.txt"); })), 0);
}

// The non-throwing form opens what the throwing one opens, and answers
// nothing wherever that one throws, by either way of resolving.
TEST_F(PathScopes, ALocationThatCannotBeOpenedIsNothing) {
  write_text(in / "sub" / "g.txt", "g");
  write_text(outside / "f.txt", "f");
  for (const char* path : {"sub/g.txt", "sub", ""}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(beneath().open_location(path));
    EXPECT_TRUE(beneath().open_location_if_possible(path));
  }
  // Covers a missing name, a link at the end and on the way, a climb out, an absolute path, and a
  // regular file used as a directory.
  for (const char* path : {"missing", "link_out", "link_out/f.txt", "../out", "/etc", "sub/g.txt/below"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(errno_of(error_of([&] { beneath().open_location(path); })), 0);
    EXPECT_FALSE(beneath().open_location_if_possible(path));
  }
  EXPECT_TRUE(PathScope::anywhere().open_location_if_possible((in / "link_out" / "f.txt").string()));
  EXPECT_FALSE(PathScope::anywhere().open_location_if_possible((in / "missing").string()));
}

TEST_F(PathScopes, InputFilesOpenInAScope) {
  write_text(in / "a.txt", "abc");
  write_text(outside / "b.txt", "abc");
  InputFile file = InputFile::open_in(beneath(), "a.txt");
  // The buffer is larger than the file, so the count of 3 comes from the file's end and not from
  // the buffer's size.
  char buf[8];
  EXPECT_EQ(file.read(buf, sizeof buf), 3u);
  EXPECT_TRUE(file.modified_secs().has_value());
  EXPECT_NE(errno_of(error_of([&] { InputFile::open_in(beneath(), "link_out/b.txt"); })), 0);
  // The empty path resolves to the scope's directory, which exists but cannot be read as a file,
  // hence EISDIR and not ENOENT.
  EXPECT_EQ(errno_of(error_of([&] { InputFile::open_in(beneath(), ""); })), EISDIR);
}

}  // namespace
}  // namespace kelvane::fs
