/*
 * Checks how `create_backup` names its copy, when it leaves things alone and how it fails. The
 * tests run on real files in a temporary directory and look at what lies on disk after the call.
 */
#include "tools/file/backup.hpp"

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_text;
using kelvane::testing::write_text;

// The name is the stem, a dot, the extension and ".kelvane.bak". With no extension the middle part
// is empty, which leaves two dots: "Makefile" gives "Makefile..kelvane.bak".
TEST(CreateBackup, NamesTheCopyAfterTheFilesExtension) {
  const struct {
    const char* file;
    const char* backup;
  } cases[] = {
      {"main.rs", "main.rs.kelvane.bak"},     {"archive.tar.gz", "archive.tar.gz.kelvane.bak"},
      {"Makefile", "Makefile..kelvane.bak"},  {".env", ".env..kelvane.bak"},
      {"trailing.", "trailing..kelvane.bak"}, {"..hidden.md", "..hidden.md.kelvane.bak"},
      {"data.\xFF\xFE", "data..kelvane.bak"},  // an extension that is not UTF-8 is dropped
  };
  kelvane::testing::TempDir temp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each file holds its own name, so reading the backup shows which file it was copied from.
    write_text(temp.path() / c.file, c.file);
    create_backup(temp.path() / c.file);
    EXPECT_EQ(read_text(temp.path() / c.backup), c.file);
  }
}

TEST(CreateBackup, KeepsTheFirstCopyAndIgnoresMissingFiles) {
  kelvane::testing::TempDir temp;
  const auto file = temp.path() / "notes.txt";
  // A missing file is no error and must leave nothing behind.
  create_backup(file);
  EXPECT_TRUE(stdfs::is_empty(temp.path()));

  write_text(file, "first");
  create_backup(file);
  write_text(file, "second");
  // The copy already exists, so this call must not replace "first" with "second".
  create_backup(file);
  EXPECT_EQ(read_text(temp.path() / "notes.txt.kelvane.bak"), "first");
}

TEST(CreateBackup, FailsNamingBothPathsWhenNoCopyCanBeMade) {
  kelvane::testing::TempDir temp;
  stdfs::create_directory(temp.path() / "dir.d");
  try {
    create_backup(temp.path() / "dir.d");
    ADD_FAILURE() << "a directory cannot be backed up";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "backup " + (temp.path() / "dir.d").string() + " to " +
                                         (temp.path() / "dir.d.kelvane.bak").string());
  }
  EXPECT_FALSE(stdfs::exists(temp.path() / "dir.d.kelvane.bak"));
}

}  // namespace
}  // namespace kelvane::tools
