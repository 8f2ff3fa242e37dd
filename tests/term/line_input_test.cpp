/*
 * Exercises `read_line` on a pipe: splitting input into lines, leaving later bytes in the
 * descriptor, and reporting end, timeout, stop or failure through the status. Most reads go
 * through `next`, whose deadline turns a hang into a failed expectation.
 */
#include "term/line_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/pipe.hpp"

namespace kelvane::term {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::Pipe;

LineInput next(const Pipe& pipe) { return read_line(pipe.reader(), task::Deadline::after(10s), {}); }

TEST(ReadLine, ReadsLinesUpToTheEndOfInput) {
  Pipe pipe;
  pipe.write("junk\r\n\napprove\nlast");
  pipe.close_writer();
  // Only the newline is stripped, so the carriage return stays. An empty line is still a Line, and
  // so is the unterminated "last", before End is reported.
  for (const std::string expected : {"junk\r", "", "approve", "last"}) {
    const auto input = next(pipe);
    EXPECT_EQ(input.status, LineStatus::Line);
    EXPECT_EQ(input.line, expected);
  }
  EXPECT_EQ(next(pipe).status, LineStatus::End);
}

TEST(ReadLine, LeavesWhatFollowsTheLineUnread) {
  Pipe pipe;
  pipe.write("first\nsecond\n");
  EXPECT_EQ(next(pipe).line, "first");
  char rest[16] = {};
  // Reads the descriptor directly: the 7 bytes of "second\n" must still be there, not in a buffer
  // of `read_line`.
  ASSERT_EQ(::read(pipe.reader(), rest, sizeof rest), 7);
  EXPECT_EQ(std::string(rest, 7), "second\n");
}

TEST(ReadLine, GivesUpAtTheDeadlineOrOnStop) {
  Pipe pipe;
  pipe.write("partial");
  EXPECT_EQ(read_line(pipe.reader(), task::Deadline::after(20ms), {}).status, LineStatus::TimedOut);

  std::stop_source stopped;
  stopped.request_stop();
  // Without a deadline, only the stop can end this call.
  EXPECT_EQ(read_line(pipe.reader(), task::Deadline::never(), stopped.get_token()).status,
            LineStatus::Cancelled);

  std::stop_source later;
  std::thread stopper([&later] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  EXPECT_EQ(read_line(pipe.reader(), task::Deadline::never(), later.get_token()).status,
            LineStatus::Cancelled);
  // The thread uses `later` by reference, so it must finish before `later` is destroyed.
  stopper.join();
}

TEST(ReadLine, AClosedDescriptorFails) {
  Pipe pipe;
  pipe.close_reader();
  const auto input = read_line(pipe.reader(), task::Deadline::after(10s), {});
  EXPECT_EQ(input.status, LineStatus::Failed);
  EXPECT_EQ(input.error, EBADF);
}

}  // namespace
}  // namespace kelvane::term
