/*
 * Copies files with copy_file_exclusive and checks its three outcomes: true with contents and
 * permission bits carried over, false when the new name is already taken, and an Error when the
 * source is missing or not a regular file. The fixture gives each test a temporary directory of
 * its own.
 */
#include "fs/copy_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "error/error.hpp"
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

class CopyFileExclusive : public ::testing::Test {
 protected:
  stdfs::path at(const char* name) const { return temp.path() / name; }
  TempDir temp;
};

TEST_F(CopyFileExclusive, CopiesContentAndExactPermissionBits) {
  write_text(at("run.sh"), "#!/bin/sh\necho hi\n");
  stdfs::permissions(at("run.sh"), static_cast<stdfs::perms>(0751));
  // This mask would cut 0751 down to 0700 if the mode were only passed when creating the file, so
  // the 0751 expected below must be set regardless of it. The old mask is restored before the
  // checks.
  const mode_t old_mask = ::umask(077);
  const bool copied = copy_file_exclusive(at("run.sh"), at("run.sh.bak"), Durability::Flush);
  ::umask(old_mask);
  EXPECT_TRUE(copied);
  EXPECT_EQ(read_text(at("run.sh.bak")), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(static_cast<unsigned>(stdfs::status(at("run.sh.bak")).permissions()), 0751u);
}

// Whatever stands at the new name stays as it is, and a link there is never
// followed to write somewhere else.
TEST_F(CopyFileExclusive, LeavesAnythingAtTheNewNameAlone) {
  write_text(at("main.rs"), "new");
  write_text(at("existing.bak"), "old backup");
  write_text(at("elsewhere.txt"), "keep");
  stdfs::create_symlink(at("elsewhere.txt"), at("linked.bak"));
  // A dangling link still takes the name, although exists() reports false for it. Opening the name
  // through the link would create planted.txt.
  stdfs::create_symlink(at("planted.txt"), at("dangling.bak"));

  for (const char* taken : {"existing.bak", "linked.bak", "dangling.bak"}) {
    SCOPED_TRACE(taken);
    EXPECT_FALSE(copy_file_exclusive(at("main.rs"), at(taken)));
  }
  EXPECT_EQ(read_text(at("existing.bak")), "old backup");
  EXPECT_EQ(read_text(at("elsewhere.txt")), "keep");
  EXPECT_FALSE(stdfs::exists(at("planted.txt")));
  EXPECT_TRUE(stdfs::is_symlink(at("dangling.bak")));
}

TEST_F(CopyFileExclusive, RefusesWhatIsNotARegularFile) {
  stdfs::create_directory(at("dir"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);  // must not wait for a writer
  for (const char* source : {"dir", "fifo"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(std::string(error_of([&] { copy_file_exclusive(at(source), at("copy")); }).what()),
              at(source).string() + " is not a regular file");
  }
  const auto missing = error_of([&] { copy_file_exclusive(at("missing"), at("copy")); });
  ASSERT_NE(missing.find<OsErrorMarker>(), nullptr);
  EXPECT_EQ(missing.find<OsErrorMarker>()->errnum, ENOENT);
  // None of the three refused sources may leave even an empty copy.
  EXPECT_FALSE(stdfs::exists(at("copy")));
}

}  // namespace
}  // namespace kelvane::fs
