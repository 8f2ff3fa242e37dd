/*
 * Compares the reading functions by what they do with the same awkward paths: invalid UTF-8, a
 * missing file, a directory, a pipe and a device. The plain forms throw for a missing file, the
 * if-exists forms turn only that case into nothing, and the if-readable form does so for every
 * failure tried here.
 */
#include "fs/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "error/error.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::fs {
namespace {

using kelvane::testing::error_of;
using kelvane::testing::TempDir;
using kelvane::testing::write_text;

TEST(ReadFile, TextFilesMustBeUtf8WhileRawReadsKeepEveryByte) {
  TempDir dir;
  const auto good = dir.path() / "good.txt";
  const auto bad = dir.path() / "bad.txt";
  write_text(good, "h\xC3\xA9llo\n");
  // The length is needed because of the NUL inside: without it the string would end after two
  // bytes. 0xFF never occurs in valid UTF-8, so the text readers must reject this file.
  write_text(bad, std::string("a\xFF\0b", 4));

  EXPECT_EQ(read_utf8_file(good), "h\xC3\xA9llo\n");
  EXPECT_EQ(read_utf8_file_if_exists(good), "h\xC3\xA9llo\n");
  EXPECT_EQ(read_file(bad), std::string("a\xFF\0b", 4));
  EXPECT_STREQ(error_of([&] { read_utf8_file(bad); }).what(), "stream did not contain valid UTF-8");
  EXPECT_STREQ(error_of([&] { read_utf8_file_if_exists(bad); }).what(), "stream did not contain valid UTF-8");
}

TEST(ReadFile, MissingFileIsAbsentOnlyForTheIfExistsForms) {
  TempDir dir;
  const auto missing = dir.path() / "missing.txt";
  EXPECT_EQ(read_file_if_exists(missing), std::nullopt);
  EXPECT_EQ(read_utf8_file_if_exists(missing), std::nullopt);
  for (const Error& e : {error_of([&] { read_file(missing); }), error_of([&] { read_utf8_file(missing); })}) {
    ASSERT_NE(e.find<OsErrorMarker>(), nullptr);
    EXPECT_EQ(e.find<OsErrorMarker>()->errnum, ENOENT);
  }
  // A directory where the file should be is a failure, not a missing file.
  const Error e = error_of([&] { read_utf8_file_if_exists(dir.path()); });
  ASSERT_NE(e.find<OsErrorMarker>(), nullptr);
  // EISDIR must reach the caller even from an if-exists form, which may swallow only the missing
  // case.
  EXPECT_EQ(e.find<OsErrorMarker>()->errnum, EISDIR);
}

// The form for callers to whom an unreadable file is simply not there:
// every failure the other forms throw is nothing here.
TEST(ReadFile, TheIfReadableFormAnswersEveryFailureWithNothing) {
  TempDir dir;
  const auto real = dir.path() / "real.txt";
  write_text(real, "text");
  const auto fifo = dir.path() / "fifo";
  // No one opens the other end, so a reader that opened the pipe in blocking mode would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file_if_readable(real), "text");
  // The last path uses a regular file as a directory, which the system reports as ENOTDIR, not
  // ENOENT.
  for (const std::filesystem::path& p : {dir.path() / "missing", dir.path(), fifo, real / "below"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(read_file_if_readable(p), std::nullopt);
  }
}

TEST(ReadFile, OnlyRegularFilesAreReadAndLinksAreFollowed) {
  TempDir dir;
  const auto real = dir.path() / "real.txt";
  const auto fifo = dir.path() / "fifo";
  write_text(real, "text");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(real, dir.path() / "to-real");
  std::filesystem::create_symlink(fifo, dir.path() / "to-fifo");

  EXPECT_EQ(read_file(dir.path() / "to-real"), "text");
  EXPECT_EQ(read_utf8_file_if_exists(dir.path() / "to-real"), "text");
  // A device would be read until memory runs out, a pipe waited on forever.
  for (const std::filesystem::path& p : {std::filesystem::path("/dev/zero"), fifo, dir.path() / "to-fifo"}) {
    SCOPED_TRACE(p);
    for (const Error& e : {error_of([&] { read_file(p); }), error_of([&] { read_utf8_file_if_exists(p); })}) {
      // The message names the path as the caller gave it: for "to-fifo" that is the link, although
      // the type that counts is its target's.
      EXPECT_EQ(e.full_text(), p.string() + " is not a regular file");
    }
  }
}

}  // namespace
}  // namespace kelvane::fs
