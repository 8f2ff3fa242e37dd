#include "fs/read_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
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
  EXPECT_EQ(e.find<OsErrorMarker>()->errnum, EISDIR);
}

}  // namespace
}  // namespace kelvane::fs
