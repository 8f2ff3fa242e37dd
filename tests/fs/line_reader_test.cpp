/*
 * Writes small and very long texts to a file and collects what LineReader returns until next_line
 * gives nothing. Lines come without their line feed, and a final line feed does not add an empty
 * line after it.
 */
#include "fs/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::fs {
namespace {

using kelvane::testing::TempDir;
using kelvane::testing::write_text;

TEST(LineReader, SplitsAtLineFeedsWhateverTheReadSizes) {
  TempDir dir;
  const auto path = dir.path() / "lines";
  // Two of these with a line feed between them make 400001 bytes, and the second ends at end of
  // file.
  const std::string long_line(200000, 'y');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one line feed", "\n", {""}},
      {"no final line feed", "a\nb", {"a", "b"}},
      {"final line feed", "a\nb\n", {"a", "b"}},
      {"carriage return kept", "a\r\n\r\n", {"a\r", "\r"}},
      {"lines longer than a read", long_line + "\n" + long_line, {long_line, long_line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    LineReader reader(path);
    std::vector<std::string> lines;
    while (auto line = reader.next_line()) lines.emplace_back(*line);
    EXPECT_EQ(lines, c.lines);
    // The end is lasting: asking once more still gives nothing.
    EXPECT_FALSE(reader.next_line());
  }
  EXPECT_THROW(LineReader(dir.path() / "missing"), Error);
}

}  // namespace
}  // namespace kelvane::fs
