/*
 * Resolves a set of existing paths with canonical_path and canonical_path_if_reachable and
 * compares both with the C library's realpath, which serves as the reference. For a path that
 * cannot be resolved the two differ: the first throws an Error carrying an OsErrorMarker, the
 * second returns an empty result.
 */
#include "fs/canonical_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::fs {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::error_of;
using kelvane::testing::TempDir;
using kelvane::testing::write_text;

// Given a null buffer, realpath allocates the result with malloc, hence the deleter calling free.
// On failure it returns null, which becomes an empty string here; the test asserts that this does
// not happen for its existing paths.
std::string libc_realpath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// The same answers as realpath(3), links, "." and ".." resolved, for every
// kind of existing path; a missing one is not reachable.
TEST(CanonicalPath, AnswersAsRealpathDoes) {
  TempDir temp;
  const stdfs::path top = temp.path();
  write_text(top / "dir" / "file.txt", "x");
  // Linux marks the /proc link of an unlinked open file with the same ending, so a living file of
  // this name must not be taken for a deleted one.
  write_text(top / "dir" / "gone (deleted)", "a name the system could be taken to mean otherwise");
  stdfs::create_symlink("dir", top / "dir_link");
  stdfs::create_symlink(top / "dir" / "file.txt", top / "file_link");
  // Two links in a row: chain leads to file_link, which leads to dir/file.txt. The relative target
  // counts from the directory of the link, not from the current directory.
  stdfs::create_symlink("file_link", top / "chain");
  // The last entry goes through /proc/self/root, a link to the root directory of the process, so
  // it resolves to wherever /tmp really is.
  const std::vector<std::string> existing = {top.string(),
                                             (top / "dir").string(),
                                             (top / "dir" / "file.txt").string(),
                                             (top / "dir_link").string(),
                                             (top / "dir_link" / "file.txt").string(),
                                             (top / "file_link").string(),
                                             (top / "chain").string(),
                                             (top / "dir" / ".." / "dir_link" / "." / "file.txt").string(),
                                             (top / "dir").string() + "/",
                                             (top / "dir" / "gone (deleted)").string(),
                                             "/",
                                             "/proc/self/root/tmp"};
  for (const std::string& path : existing) {
    SCOPED_TRACE(path);
    const std::string expected = libc_realpath(path);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(canonical_path(path), expected);
    EXPECT_EQ(canonical_path_if_reachable(path), expected);
  }
  // The first path lacks its last part; the second uses a regular file as if it were a directory.
  const std::vector<std::string> unreachable = {(top / "missing").string(),
                                                (top / "dir" / "file.txt" / "below").string()};
  for (const std::string& path : unreachable) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(canonical_path_if_reachable(path));
    EXPECT_NE(error_of([&] { canonical_path(path); }).find<OsErrorMarker>(), nullptr);
  }
}

}  // namespace
}  // namespace kelvane::fs
