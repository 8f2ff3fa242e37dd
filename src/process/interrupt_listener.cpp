#include "process/interrupt_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "error/error.hpp"

namespace kelvane::process {
namespace {

// The pipe the handler writes to; made once and kept for the process's
// life, like the handler itself.
int g_signal_pipe[2] = {-1, -1};

// The requests to stop that a listener answers.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void note_interrupt(int sig) {
  const int saved = errno;
  // Signal numbers fit a byte; the watcher tells them apart by it.
  const char byte = static_cast<char>(sig);
  // Non-blocking: when nobody drains the pipe and it is full, the interrupt
  // is simply not noted again.
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void install_handler() {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      failure = errno;
      return;
    }
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    ::sigemptyset(&action.sa_mask);
    // Other threads' system calls resume rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int sig : kStopSignals) {
      if (failure == 0 && ::sigaction(sig, &action, nullptr) != 0) failure = errno;
    }
  });
  if (failure != 0) throw os_error("catch interrupts", failure);
}

// Empties the pipe; returns the first signal read, 0 when there was none.
int drain(int fd) {
  int first = 0;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    if (first == 0) first = static_cast<unsigned char>(buf[0]);
  }
  return first;
}

}  // namespace

InterruptListener::InterruptListener() {
  install_handler();
  drain(g_signal_pipe[0]);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) throw os_error("catch interrupts", errno);
  watcher_ = std::jthread([source = interrupted_, signal = signal_, wake = wake_fd_]() mutable {
    struct pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        const int sig = drain(g_signal_pipe[0]);
        if (sig != 0 && signal->load() == 0) signal->store(sig);
        if (sig != 0) source.request_stop();
      }
    }
  });
}

InterruptListener::~InterruptListener() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  ::close(wake_fd_);
}

}  // namespace kelvane::process
