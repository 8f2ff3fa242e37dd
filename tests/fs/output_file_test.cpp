/*
 * Exercises OutputFile, rename_file and create_private_directories on real files in a temporary
 * directory. The writing tests close the file before reading it back or renaming it. The directory
 * test changes the umask, which belongs to the whole process, just around the call under test and
 * puts it back before looking at the modes.
 */
#include "fs/output_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "error/error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::fs {
namespace {

using kelvane::testing::read_text;
using kelvane::testing::TempDir;
using kelvane::testing::write_text;

TEST(OutputFile, AppendsAfterEndingAPartialLine) {
  TempDir dir;
  const auto path = dir.path() / "log";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"no file", "", "x\n"},
      {"empty file", "", "x\n"},
      {"whole lines", "a\n", "a\nx\n"},
      {"a fragment", "a\nfrag", "a\nfrag\nx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    // Each round starts with the path removed, so "no file" is the case where Append has to create
    // it; "empty file" expects the same result from one that exists.
    if (std::string_view(c.name) != "no file") write_text(path, c.before);
    OutputFile file(path, OutputFile::Mode::Append);
    // After "a\nfrag" a newline must come first, or the result would be "fragx"; after "a\n" none
    // may be added, or an empty line would appear.
    file.end_partial_line();
    file.write_all("x\n");
    file.close();
    EXPECT_EQ(read_text(path), c.after);
  }
}

TEST(OutputFile, TruncatesAndRenamesIntoPlace) {
  TempDir dir;
  const auto tmp = dir.path() / "log.tmp";
  const auto target = dir.path() / "log";
  write_text(tmp, "old contents");
  write_text(target, "old log");
  OutputFile file(tmp, OutputFile::Mode::Truncate);
  file.write_all("new");
  file.close();
  rename_file(tmp, target);
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_THROW(rename_file(tmp, target), Error);
  EXPECT_THROW(OutputFile(dir.path() / "missing" / "x", OutputFile::Mode::Append), Error);
}

unsigned directory_mode_bits(const std::filesystem::path& p) {
  struct stat st {};
  // 0xFFFF has bits above 07777, so a failed stat can never compare equal to a real mode.
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Whatever the umask, even one that takes the owner's own bits away, each
// directory made is exactly owner-only; one already there keeps its mode.
TEST(CreatePrivateDirectories, NewOnesAreOwnerOnlyWhateverTheUmaskAndOldOnesStay) {
  TempDir dir;
  const auto kept = dir.path() / "kept";
  std::filesystem::create_directory(kept);
  ::chmod(kept.c_str(), 0755);
  // A plain mkdir with 0700 would give 0500 under mask 0277 and 0 under 0777.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const auto top = kept / ("mask" + std::to_string(mask));
    const mode_t old_mask = ::umask(mask);
    create_private_directories(top / "a" / "b/");
    ::umask(old_mask);
    for (const auto& made : {top, top / "a", top / "a" / "b"}) EXPECT_EQ(directory_mode_bits(made), 0700u);
    create_private_directories(top / "a");  // there already: fine
  }
  EXPECT_EQ(directory_mode_bits(kept), 0755u);

  write_text(dir.path() / "file", "not a directory");
  try {
    create_private_directories(dir.path() / "file" / "sub");
    FAIL() << "no error";
  } catch (const Error& e) {
    ASSERT_NE(e.find<OsErrorMarker>(), nullptr);
    EXPECT_EQ(e.find<OsErrorMarker>()->errnum, ENOTDIR);
  }
}

}  // namespace
}  // namespace kelvane::fs
