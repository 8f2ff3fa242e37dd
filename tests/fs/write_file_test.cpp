/*
 * Checks that write_new_private_file creates a file with mode 0600 and refuses any name already
 * taken, and that remove_file_quietly accepts a file that is gone. Later steps reuse the file made
 * by the first.
 */
#include "fs/write_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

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

TEST(WriteNewPrivateFile, CreatesAnOwnerOnlyFileAndNeverReplacesOne) {
  TempDir temp;
  const stdfs::path file = temp.path() / "new.txt";
  write_new_private_file(file, "bytes");
  EXPECT_EQ(read_text(file), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Error again = error_of([&] { write_new_private_file(file, "other"); });
  ASSERT_NE(again.find<OsErrorMarker>(), nullptr);
  EXPECT_EQ(again.find<OsErrorMarker>()->errnum, EEXIST);
  // The refusal must come before any byte is written, so the first contents have to survive.
  EXPECT_EQ(read_text(file), "bytes");

  // A link planted at the name is refused, not followed.
  stdfs::create_symlink(temp.path() / "target.txt", temp.path() / "link");
  // The link dangles, so a create that followed it would succeed and leave target.txt behind; the
  // check below looks for that.
  EXPECT_NE(error_of([&] { write_new_private_file(temp.path() / "link", "x"); }).find<OsErrorMarker>(),
            nullptr);
  EXPECT_FALSE(stdfs::exists(temp.path() / "target.txt"));

  remove_file_quietly(file);
  EXPECT_FALSE(stdfs::exists(file));
  remove_file_quietly(file);  // gone already: nothing to say
}

}  // namespace
}  // namespace kelvane::fs
