#pragma once
// Pieces shared by the waits on terminal input: a descriptor that a stop
// request makes readable, so one poll(2) watches the input and the stop
// together, and the poll time-out for a deadline.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "task/wait.hpp"

namespace kelvane::term {

/// An eventfd that becomes readable when `stop` is requested; -1 when the
/// token cannot be stopped.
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

/// Milliseconds until `deadline` for poll, rounded up; -1 for none.
inline int poll_timeout_ms(const task::Deadline& deadline) {
  if (deadline.is_never()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.time_point() - task::Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace kelvane::term
