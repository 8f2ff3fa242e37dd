/*
 * Collects a line byte by byte, waiting in poll before each read so that input, a stop request and
 * the deadline can each end the wait. Bytes gather in a local string that is handed over only at a
 * line feed or end of input.
 */
#include "term/line_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "term/poll_wait.hpp"

namespace kelvane::term {
namespace {

LineInput line_of(std::string line) { return LineInput{LineStatus::Line, std::move(line), 0}; }

}  // namespace

LineInput read_line(int fd, task::Deadline deadline, std::stop_token stop) {
  const StopSignal signal(stop);
  std::string line;
  for (;;) {
    if (stop.stop_requested()) return LineInput{LineStatus::Cancelled, {}, 0};
    pollfd fds[2] = {{fd, POLLIN, 0}, {signal.fd(), POLLIN, 0}};
    // Without a signal descriptor only the first entry is polled; the second keeps its zero
    // revents, so the check below stays false.
    const int ready = ::poll(fds, signal.fd() >= 0 ? 2 : 1, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return LineInput{LineStatus::Failed, {}, errno};
    }
    if (ready == 0) {
      if (deadline.expired()) return LineInput{LineStatus::TimedOut, {}, 0};
      continue;  // woke a little early
    }
    // Checked before reading, so a stop leaves a waiting byte unread.
    if (fds[1].revents != 0) return LineInput{LineStatus::Cancelled, {}, 0};
    if ((fds[0].revents & POLLNVAL) != 0) return LineInput{LineStatus::Failed, {}, EBADF};
    // One byte at a time: whatever follows the line stays unread.
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return LineInput{LineStatus::Failed, {}, errno};
    }
    if (n == 0) return line.empty() ? LineInput{LineStatus::End, {}, 0} : line_of(std::move(line));
    if (byte == '\n') return line_of(std::move(line));
    line.push_back(byte);
  }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace kelvane::term
