/*
 * Runs the read_file tool through the executor on real files and checks the text, line range, byte
 * counts and errors it reports. A test writes a file under `root`, builds the arguments with
 * `read_args`, calls `run` or `run_with` and unpacks the answer with `details` or `error_of_call`.
 * The fixture's teardown then confirms that the canary outside the workspace is unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "tools/executor_workspace.hpp"

namespace kelvane::tools {
namespace {

using kelvane::testing::write_text;
using ReadFile = kelvane::testing::ExecutorWorkspace;

// A bound that is not given is left out of the arguments altogether, so the tool's own default
// applies.
std::string read_args(std::string_view path, std::optional<int> start = std::nullopt,
                      std::optional<int> end = std::nullopt) {
  nlohmann::json args = {{"path", path}};
  if (start) args["start_line"] = *start;
  if (end) args["end_line"] = *end;
  return args.dump();
}

TEST_F(ReadFile, NumbersEachLineAndReportsTheRange) {
  write_text(root / "abc.txt", "a\nb\nc\n");
  const auto result = run("read_file", read_args("abc.txt"));
  ASSERT_TRUE(result.ok) << result.content;
  EXPECT_EQ(result.summary, "read abc.txt");
  // The modification time differs from run to run, so the expected text takes it from the file
  // itself.
  struct stat st {};
  ASSERT_EQ(::stat((root / "abc.txt").c_str(), &st), 0);
  // The whole answer is compared as text, which also fixes the indentation and the order of the
  // keys. `original_bytes` counts the numbered excerpt, not the file: three lines of 6 bytes and
  // two line feeds make 20, while the file has 6 bytes.
  EXPECT_EQ(result.content,
            "{\n"
            "  \"details\": {\n"
            "    \"content\": \"   1 a\\n   2 b\\n   3 c\",\n"
            "    \"end_line\": 3,\n"
            "    \"mtime_secs\": " +
                std::to_string(st.st_mtim.tv_sec) +
                ",\n"
                "    \"original_bytes\": 20,\n"
                "    \"path\": \"abc.txt\",\n"
                "    \"start_line\": 1,\n"
                "    \"truncated\": false\n"
                "  },\n"
                "  \"ok\": true,\n"
                "  \"summary\": \"read abc.txt\",\n"
                "  \"tool\": \"read_file\"\n"
                "}");
}

// One file text and requested range, with the excerpt and the line numbers the tool must report
// for it.
struct RangeCase {
  const char* name;
  std::string text;
  std::optional<int> start;
  std::optional<int> end;
  std::string content;
  std::uint64_t start_line;
  std::uint64_t end_line;
};

TEST_F(ReadFile, LinesAndRanges) {
  // An empty range is a success with empty content, and `end_line` may then lie below
  // `start_line`. For three lines and a start of 5, the reported end is 3 when none was asked for
  // and 5 when 7 was asked for.
  const RangeCase cases[] = {
      {"middle to past the end", "a\nb\nc\n", 2, 99, "   2 b\n   3 c", 2, 3},
      {"start past the end", "a\nb\nc\n", 5, std::nullopt, "", 5, 3},
      {"start and end past the end", "a\nb\nc\n", 5, 7, "", 5, 5},
      {"empty file", "", std::nullopt, std::nullopt, "", 1, 0},
      {"start 0 counts as 1", "a\nb\n", 0, 1, "   1 a", 1, 1},
      {"end just before start", "a\nb\nc\n", 2, 1, "", 2, 1},
      {"end well before start", "a\nb\nc\n", 3, 1, "", 3, 1},
      {"no final line feed", "a\nb", std::nullopt, std::nullopt, "   1 a\n   2 b", 1, 2},
      {"one line feed is one empty line", "\n", std::nullopt, std::nullopt, "   1 ", 1, 1},
      {"blank lines keep their numbers", "a\n\n\nb\n", std::nullopt, std::nullopt,
       "   1 a\n   2 \n   3 \n   4 b", 1, 4},
      {"windows line endings", "a\r\nb\r\n", std::nullopt, std::nullopt, "   1 a\n   2 b", 1, 2},
      {"a final carriage return stays", "a\r\nb\r", std::nullopt, std::nullopt, "   1 a\n   2 b\r", 1, 2},
      {"only the carriage return before the line feed goes", "a\r\r\n", std::nullopt, std::nullopt,
       "   1 a\r", 1, 1},
      {"nul characters are text", std::string("a\0b\n", 4), std::nullopt, std::nullopt,
       std::string("   1 a\0b", 8), 1, 1},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(root / "f.txt", c.text);
    const auto result = run("read_file", read_args("f.txt", c.start, c.end));
    ASSERT_TRUE(result.ok) << result.content;
    const auto d = details(result);
    EXPECT_EQ(d.at("content"), c.content);
    EXPECT_EQ(d.at("start_line"), c.start_line);
    EXPECT_EQ(d.at("end_line"), c.end_line);
    // Nothing is cut in these cases, so the byte count equals the length of the returned text.
    EXPECT_EQ(d.at("original_bytes"), c.content.size());
  }
}

TEST_F(ReadFile, WideLineNumbersTakeMoreRoom) {
  std::string text;
  for (int i = 1; i <= 10001; ++i) text += "x\n";
  write_text(root / "long.txt", text);
  // Numbers are padded to four places: 9999 fills them exactly, and 10000 widens its line rather
  // than losing a digit.
  const auto d = details(run("read_file", read_args("long.txt", 9999, 10000)));
  EXPECT_EQ(d.at("content"), "9999 x\n10000 x");
}

// Lines and characters that straddle two reads come out whole.
TEST_F(ReadFile, FilesLargerThanOneReadAreJoinedExactly) {
  // The length the test takes one read to have; the line lengths below are worked out from it, so
  // the two must change together.
  const std::size_t piece = 256 * 1024;
  std::string text(piece - 1, 'a');
  text += "\r\n";  // the "\r" ends the first read, the "\n" starts the second
  // The second read holds the line feed, "b", 262141 times "c" and the first byte of the "é": 1 +
  // 1 + 262141 + 1 = 262144. The other byte of the character opens the third read.
  const std::string second_line = "b" + std::string(piece - 3, 'c') + "\xC3\xA9";  // the "é" ends a read
  text += second_line + "\nlast";
  write_text(root / "big.txt", text);
  config::RuntimeConfig settings;
  settings.max_tool_output_bytes = 1024 * 1024;  // the lines whole
  const auto d = details(run_with(settings, "read_file", read_args("big.txt", 2, 3)));
  // Compared as truth values: a failure would print megabytes.
  EXPECT_TRUE(d.at("content") == "   2 " + second_line + "\n   3 last");
  EXPECT_TRUE(details(run_with(settings, "read_file", read_args("big.txt", 1, 1))).at("content") ==
              "   1 " + std::string(piece - 1, 'a'));
}

// A file that keeps growing while it is read (a log being written) is read
// as far as it went when it was opened: the read ends, where it once went on
// for as long as the writer did.
TEST_F(ReadFile, AGrowingFileIsReadAsFarAsItWentWhenOpened) {
  // The chunk is made of whole 6-byte lines, 65538 bytes in all, so after a completed write the
  // file size divides exactly into lines.
  const std::string line = "grown\n";
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += line;
  write_text(root / "log.txt", chunk);
  std::atomic<bool> stop{false};
  // Tells the main thread that the first append is done, so the file has grown to at least two
  // chunks before the read starts.
  std::atomic<std::size_t> appended{0};
  std::thread writer([&] {
    const int fd = ::open((root / "log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Bounded, so that a read that follows the writer ends too.
    for (std::size_t written = 0; !stop && written < 32 * 1024 * 1024; written += chunk.size()) {
      ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      appended = written + chunk.size();
    }
    ::close(fd);
  });
  while (appended == 0) std::this_thread::yield();
  const auto result = run("read_file", read_args("log.txt"));
  stop = true;
  writer.join();
  ASSERT_TRUE(result.ok) << result.summary;
  // Measured after the writer has been joined, so this is the final size of the file.
  const std::uint64_t lines_now = std::filesystem::file_size(root / "log.txt") / line.size();
  const std::uint64_t lines_read = details(result).at("end_line").get<std::uint64_t>();
  // The read must cover the two chunks present before it began, 21846 lines, yet end short of the
  // final count. Together the two checks show that it stopped at a point in between.
  EXPECT_GE(lines_read, 2 * chunk.size() / line.size());
  EXPECT_LT(lines_read, lines_now);
}

TEST_F(ReadFile, AnExcerptOverTheBudgetIsCutAtACharacterAndMarked) {
  config::RuntimeConfig settings;
  settings.max_tool_output_bytes = 10;
  // The literal is split because a hex escape takes in every hex digit that follows; in one piece,
  // "cdef" would become part of the escape.
  write_text(root / "f.txt",
             "ab\xC3\xA9"
             "cdef\n");
  const auto d = details(run_with(settings, "read_file", read_args("f.txt")));
  // "   1 ab" is 7 bytes, the "é" would end at 9, "c" at 10, "d" past it.
  EXPECT_EQ(d.at("content"), std::string("   1 ab\xC3\xA9"
                                         "c") +
                                 std::string(kTruncationMarker));
  EXPECT_EQ(d.at("truncated"), true);
  EXPECT_EQ(d.at("original_bytes"), 13);
  // Byte 8 falls in the middle of the two-byte "é", so the whole character goes and 7 bytes remain
  // before the marker.
  settings.max_tool_output_bytes = 8;
  EXPECT_EQ(details(run_with(settings, "read_file", read_args("f.txt"))).at("content"),
            "   1 ab" + std::string(kTruncationMarker));
}

TEST_F(ReadFile, BytesThatAreNotUtf8AreABinaryFile) {
  // Longer than the 256 KiB read size used above, so the bad byte is found only if the check goes
  // on past the first read.
  std::string text(300 * 1024, 'a');
  text += "\xFF";  // past the first read
  write_text(root / "bin.dat", text);
  const auto result = run("read_file", read_args("bin.dat"));
  EXPECT_FALSE(result.ok);
  // This failure has its own summary and a hint instead of an "error" detail, so `error_of_call`
  // does not fit here.
  EXPECT_EQ(result.summary, "file contains binary data and cannot be read as text");
  EXPECT_EQ(details(result),
            (nlohmann::json{{"path", "bin.dat"},
                            {"hint",
                             "This is a binary file. Use bash with `file`, `xxd`, or `hexdump` commands to "
                             "inspect it."}}));
  write_text(root / "cut.txt", "ok \xC3");  // a character cut short by the end
  EXPECT_FALSE(run("read_file", read_args("cut.txt")).ok);
}

TEST_F(ReadFile, WhatCannotBeReadIsAnErrorNamingThePathInFull) {
  std::filesystem::create_directories(root / "dir");
  EXPECT_EQ(error_of_call(run("read_file", read_args("dir"))), "read " + (root / "dir").string());
  EXPECT_EQ(error_of_call(run("read_file", read_args("missing.txt"))),
            "read " + (root / "missing.txt").string());
  // A pipe with no writer is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of_call(run("read_file", read_args("fifo"))), "read " + (root / "fifo").string());
}

TEST_F(ReadFile, PathsOutsideTheWorkspaceAreRefusedUnderStrict) {
  // The link itself lies inside the workspace, so the refusal must come from where it leads, not
  // from how the path is spelled.
  std::filesystem::create_symlink(outside / "canary.txt", root / "link.txt");
  EXPECT_EQ(error_of_call(run("read_file", read_args("link.txt"))),
            "path 'link.txt' escapes the workspace '" + root.string() + "'");
  // With the guard off the same link is followed and the canary's text comes back.
  const auto off = run("read_file", read_args("link.txt"), config::WorkspaceGuard::Off);
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(details(off).at("content"), "   1 outside the workspace");
}

}  // namespace
}  // namespace kelvane::tools
