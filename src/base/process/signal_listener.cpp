#include "process/signal_listener.hpp"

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

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

int g_stop_signal_pipe[2] = {-1, -1};

const char* setup_step(SecondSignal second) {
  return second == SecondSignal::EndsProcess ? "catch termination signals" : "catch interrupts";
}

void restore_default_actions() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  for (const int s : kStopSignals) ::sigaction(s, &fallback, nullptr);
}

extern "C" void note_stop_signal(int sig) {
  const int saved = errno;
  // Signal numbers fit a byte; the watcher tells them apart by it.
  const auto byte = static_cast<unsigned char>(sig);
  // Non-blocking: when nobody drains the pipe and it is full, the signal
  // is simply not noted again.
  [[maybe_unused]] const ssize_t n = ::write(g_stop_signal_pipe[1], &byte, 1);
  errno = saved;
}

extern "C" void note_stop_signal_once(int sig) {
  // The next one is not ours to handle: it ends the process.
  restore_default_actions();
  note_stop_signal(sig);
}

void make_stop_signal_pipe(SecondSignal second) {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    if (::pipe2(g_stop_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) failure = errno;
  });
  if (failure != 0) throw os_error(setup_step(second), failure);
}

// Empties the pipe; returns the first signal read, 0 when there was none.
int drain_stop_signals(int fd) {
  int first = 0;
  unsigned char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    if (first == 0) first = buf[0];
  }
  return first;
}

}  // namespace

struct SignalListener::EarlierActions {
  struct sigaction actions[kStopSignals.size()];
};

SignalListener::SignalListener(SecondSignal second)
    : second_(second), earlier_(std::make_unique<EarlierActions>()) {
  make_stop_signal_pipe(second);
  // Signals noted for an earlier listener are not this one's.
  drain_stop_signals(g_stop_signal_pipe[0]);
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!wake_) throw os_error(setup_step(second), errno);
  struct sigaction action {};
  action.sa_handler = second == SecondSignal::EndsProcess ? note_stop_signal_once : note_stop_signal;
  ::sigemptyset(&action.sa_mask);
  for (const int s : kStopSignals) ::sigaddset(&action.sa_mask, s);
  // Other threads' system calls resume rather than fail with EINTR.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (::sigaction(kStopSignals[i], &action, &earlier_->actions[i]) != 0)
      throw os_error(setup_step(second), errno);
  }
  watcher_ = std::jthread([this, read_fd = g_stop_signal_pipe[0], wake = wake_.get()] {
    struct pollfd fds[2] = {{read_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        const int sig = drain_stop_signals(read_fd);
        if (sig == 0) continue;
        int none = 0;
        signal_.compare_exchange_strong(none, sig);
        caught_.request_stop();
      }
    }
  });
}

SignalListener::~SignalListener() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  if (second_ == SecondSignal::EndsProcess) {
    restore_default_actions();
  } else if (!interrupted()) {
    // Nothing to answer: the signals do again what they did before.
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
      ::sigaction(kStopSignals[i], &earlier_->actions[i], nullptr);
  }
}

void SignalListener::end_process() const {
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
