#include "fs/output_file.hpp"

#include <gtest/gtest.h>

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
    if (std::string_view(c.name) != "no file") write_text(path, c.before);
    OutputFile file(path, OutputFile::Mode::Append);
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

}  // namespace
}  // namespace kelvane::fs
