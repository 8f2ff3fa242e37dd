#include "term/line_input.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>

namespace kelvane::term {
namespace {

// An eventfd that becomes readable when `stop` is requested, so that one
// poll waits for input and for the stop together.
class StopSignal {
 public:
  explicit StopSignal(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) callback_.emplace(stop, Notify{fd_});
  }
  ~StopSignal() {
    callback_.reset();  // before the descriptor it writes to goes
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  int fd() const { return fd_; }

 private:
  struct Notify {
    int fd;
    void operator()() const {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };

  int fd_ = -1;
  std::optional<std::stop_callback<Notify>> callback_;
};

// Milliseconds until `deadline` for poll, rounded up; -1 for none.
int poll_timeout_ms(const task::Deadline& deadline) {
  if (deadline.is_never()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.time_point() - task::Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

LineInput line_of(std::string line) { return LineInput{LineStatus::Line, std::move(line), 0}; }

}  // namespace

LineInput read_line(int fd, task::Deadline deadline, std::stop_token stop) {
  const StopSignal signal(stop);
  std::string line;
  for (;;) {
    if (stop.stop_requested()) return LineInput{LineStatus::Cancelled, {}, 0};
    pollfd fds[2] = {{fd, POLLIN, 0}, {signal.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, signal.fd() >= 0 ? 2 : 1, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return LineInput{LineStatus::Failed, {}, errno};
    }
    if (ready == 0) {
      if (deadline.expired()) return LineInput{LineStatus::TimedOut, {}, 0};
      continue;  // woke a little early
    }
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
