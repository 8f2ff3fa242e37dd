/*
 * Opens files with InputFile and checks the size, reads that move the position, reads at an offset
 * that do not, and which paths are refused. Refusals come in two forms: errors with an
 * OsErrorMarker and its errno, and a plain "is not a regular file". modified_secs works on a path
 * and is checked separately.
 */
#include "fs/input_file.hpp"

#include <fcntl.h>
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

TEST(InputFile, ReadsInPiecesAndAtOffsets) {
  TempDir dir;
  write_text(dir.path() / "f", "hello world");
  InputFile file = InputFile::open(dir.path() / "f");
  EXPECT_EQ(file.size_at_open(), 11u);
  char buf[8];
  EXPECT_EQ(file.read(buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(file.read_at(buf, 5, 6), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  // Of the 11 bytes, 5 were read, so " world" with its leading space remains: 6 bytes although 8
  // were asked for. The next read returns 0, which means end of file.
  EXPECT_EQ(file.read(buf, 8), 6u);  // the position of `read` was left alone
  EXPECT_EQ(file.read(buf, 8), 0u);
}

TEST(InputFile, OnlyRegularFilesOpenAndNothingWaits) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // A link is judged by what it leads to, while the message names the link as the caller gave it.
  std::filesystem::create_symlink(dir.path() / "fifo", dir.path() / "to-fifo");
  for (const char* name : {"fifo", "to-fifo"}) {
    EXPECT_STREQ(error_of([&] { InputFile::open(dir.path() / name); }).what(),
                 ((dir.path() / name).string() + " is not a regular file").c_str());
  }
  // The device exists and no system call is reported as failing, so this refusal carries no errno,
  // unlike the directory and the missing file below.
  EXPECT_EQ(error_of([&] { InputFile::open("/dev/zero"); }).find<OsErrorMarker>(), nullptr);
  const Error is_dir = error_of([&] { InputFile::open(dir.path()); });
  ASSERT_NE(is_dir.find<OsErrorMarker>(), nullptr);
  EXPECT_EQ(is_dir.find<OsErrorMarker>()->errnum, EISDIR);
  const Error missing = error_of([&] { InputFile::open(dir.path() / "missing"); });
  ASSERT_NE(missing.find<OsErrorMarker>(), nullptr);
  EXPECT_EQ(missing.find<OsErrorMarker>()->errnum, ENOENT);
}

TEST(InputFile, ModificationTimeInWholeSeconds) {
  TempDir dir;
  write_text(dir.path() / "f", "x");
  // One nanosecond short of the next second: rounding would give 1700000001, so the expected
  // 1700000000 shows that the fraction is cut off.
  struct timespec times[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "f").c_str(), times, 0), 0);
  EXPECT_EQ(modified_secs(dir.path() / "f"), 1700000000u);
  EXPECT_EQ(modified_secs(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::fs
