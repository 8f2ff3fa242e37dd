#include "process/termination_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "error/error.hpp"

namespace kelvane::process {
namespace {

constexpr std::array<int, 3> kTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler; made once and kept for the process's life, so
// that a handler running late never writes to a descriptor reused since.
int g_termination_pipe[2] = {-1, -1};

extern "C" void note_termination(int sig) {
  const int saved = errno;
  // The next one is not ours to handle: it ends the process.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  for (const int s : kTerminationSignals) ::sigaction(s, &fallback, nullptr);
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_termination_pipe[1], &byte, 1);
  errno = saved;
}

void restore_default_actions() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  for (const int s : kTerminationSignals) ::sigaction(s, &fallback, nullptr);
}

void make_termination_pipe() {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    if (::pipe2(g_termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0) failure = errno;
  });
  if (failure != 0) throw os_error("catch termination signals", failure);
  // Signals noted for an earlier listener are not this one's.
  unsigned char stale[64];
  while (::read(g_termination_pipe[0], stale, sizeof stale) > 0) {
  }
}

}  // namespace

TerminationListener::TerminationListener() {
  make_termination_pipe();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) throw os_error("catch termination signals", errno);
  struct sigaction action {};
  action.sa_handler = note_termination;
  ::sigemptyset(&action.sa_mask);
  for (const int s : kTerminationSignals) ::sigaddset(&action.sa_mask, s);
  // Other threads' system calls resume rather than fail with EINTR.
  action.sa_flags = SA_RESTART;
  for (const int s : kTerminationSignals) {
    if (::sigaction(s, &action, nullptr) != 0) throw os_error("catch termination signals", errno);
  }
  watcher_ = std::jthread([this, read_fd = g_termination_pipe[0], wake = wake_fd_] {
    struct pollfd fds[2] = {{read_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        unsigned char sig = 0;
        if (::read(read_fd, &sig, 1) == 1) {
          int none = 0;
          signal_.compare_exchange_strong(none, sig);
          caught_.request_stop();
        }
      }
    }
  });
}

TerminationListener::~TerminationListener() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  ::close(wake_fd_);
  restore_default_actions();
}

void TerminationListener::end_process() const {
  const int sig = signal() != 0 ? signal() : SIGTERM;
  restore_default_actions();
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Should the signal not end it (it cannot be caught any more, but it may
  // be held back in another way), the process still ends as asked.
  ::_exit(128 + sig);
}

}  // namespace kelvane::process
