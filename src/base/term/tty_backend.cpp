#include "term/tty_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "error/error.hpp"
#include "term/emergency_restore.hpp"
#include "term/poll_wait.hpp"

namespace kelvane::term {
namespace {

// What the signal handlers and `restore_terminal_now` work from, prepared
// while the terminal is taken over: a handler may not allocate or lock.
std::atomic<bool> g_guard_taken{false};
std::atomic<int> g_held_fd{-1};
termios g_saved_mode{};

constexpr std::array<int, 4> kTerminationSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction g_previous_termination[kTerminationSignals.size()];
bool g_termination_installed[kTerminationSignals.size()] = {};

std::atomic<int> g_notice_fd{-1};
struct sigaction g_previous_winch {};
struct sigaction g_previous_stop {};
struct sigaction g_previous_continue {};
bool g_stop_installed = false;

// Writes all of `bytes`, also to a descriptor in non-blocking mode; only
// async-signal-safe calls. Sets errno and returns false on failure.
bool write_fully(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

void on_termination_signal(int sig) {
  restore_terminal_now();
  for (std::size_t i = 0; i < kTerminationSignals.size(); ++i) {
    if (kTerminationSignals[i] == sig) ::sigaction(sig, &g_previous_termination[i], nullptr);
  }
  // Delivered again with its previous action once this handler returns.
  ::raise(sig);
}

// Whether `sig` still has its default action: neither ignored (nohup)
// nor caught by the program, which then answers it itself.
bool has_default_action(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

void install_termination_handlers() {
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kTerminationSignals.size(); ++i) {
    // Only a signal that would end the program at once needs the terminal
    // back first; one the program catches, it answers by giving the
    // terminal back on its way out.
    g_termination_installed[i] = has_default_action(kTerminationSignals[i]);
    if (g_termination_installed[i]) ::sigaction(kTerminationSignals[i], &action, &g_previous_termination[i]);
  }
}

void remove_termination_handlers() {
  for (std::size_t i = 0; i < kTerminationSignals.size(); ++i) {
    if (g_termination_installed[i]) ::sigaction(kTerminationSignals[i], &g_previous_termination[i], nullptr);
    g_termination_installed[i] = false;
  }
}

// Tells the input side what happened, by one byte on the notice pipe:
// 'w' the window changed, 'z' a stop was asked for, 'c' the process
// continued; `wake` writes 'k'.
void notice(char what) {
  const int saved_errno = errno;
  const int fd = g_notice_fd.load();
  if (fd >= 0) (void)!::write(fd, &what, 1);
  errno = saved_errno;
}

void on_window_change(int) { notice('w'); }
void on_stop_request(int) { notice('z'); }
void on_continue(int) { notice('c'); }

void catch_stop_request() {
  struct sigaction action {};
  action.sa_handler = on_stop_request;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTSTP, &action, nullptr);
}

// Stops the process as SIGTSTP would have, with its default action, and
// returns once it is continued. Where the stop does not apply (a process
// group without a shell to continue it), it returns at once.
void stop_as_asked() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGTSTP, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(SIGTSTP);
  catch_stop_request();
}

struct Notices {
  bool resized = false;
  bool stop_asked = false;
  bool continued = false;
};

// Empties the notice pipe; a 'k' sets `woken`.
Notices take_notices(int fd, bool& woken) {
  Notices notices;
  char bytes[64];
  for (ssize_t n; (n = ::read(fd, bytes, sizeof bytes)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      switch (bytes[i]) {
        case 'w':
          notices.resized = true;
          break;
        case 'z':
          notices.stop_asked = true;
          break;
        case 'c':
          notices.continued = true;
          break;
        default:
          woken = true;
          break;
      }
    }
  }
  return notices;
}

termios raw_mode_of(termios mode) {
  // No echo, no line editing, no signals from keys (Ctrl-C, Ctrl-Z and
  // Ctrl-Q arrive as keys), carriage return kept apart from line feed (Enter
  // versus Ctrl-J), 8-bit input. Output processing stays on.
  mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

}  // namespace

void restore_terminal_now() noexcept {
  const int saved_errno = errno;
  const int fd = g_held_fd.exchange(-1);
  if (fd >= 0) {
    (void)write_fully(fd, kRestoreSequence);
    ::tcsetattr(fd, TCSANOW, &g_saved_mode);  // never waits: may run in a signal handler
  }
  errno = saved_errno;
}

TerminalModeGuard::TerminalModeGuard(int fd) : fd_(fd) {
  if (g_guard_taken.exchange(true)) throw Error("the terminal is already taken over");
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    const int e = errno;
    g_guard_taken.store(false);
    throw os_error("read the terminal mode", e);
  }
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit([] { restore_terminal_now(); }); });
  g_saved_mode = saved;
  g_held_fd.store(fd);  // armed before the mode changes: a signal now still restores
  active_ = true;
  install_termination_handlers();
  const termios raw = raw_mode_of(saved);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0 || !write_fully(fd, kTakeOverSequence)) {
    const int e = errno;
    restore();
    throw os_error("take over the terminal", e);
  }
}

TerminalModeGuard::~TerminalModeGuard() { restore(); }

void TerminalModeGuard::suspend() noexcept {
  if (!active_) return;
  (void)write_fully(fd_, kRestoreSequence);
  ::tcsetattr(fd_, TCSANOW, &g_saved_mode);
}

void TerminalModeGuard::resume() noexcept {
  if (!active_) return;
  const termios raw = raw_mode_of(g_saved_mode);
  ::tcsetattr(fd_, TCSANOW, &raw);
  (void)write_fully(fd_, kTakeOverSequence);
}

void TerminalModeGuard::restore() noexcept {
  if (!active_) return;
  active_ = false;
  restore_terminal_now();
  remove_termination_handlers();
  g_guard_taken.store(false);
}

TtyBackend::TtyBackend(int fd) : guard_(fd), fd_(fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error("create a pipe", errno);
  notice_read_ = fds[0];
  notice_write_ = fds[1];
  g_notice_fd.store(notice_write_);
  struct sigaction action {};
  action.sa_handler = on_window_change;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, &g_previous_winch);
  action.sa_handler = on_continue;
  ::sigaction(SIGCONT, &action, &g_previous_continue);
  // A stop from outside (job control) gives the terminal back first; an
  // ignored SIGTSTP stays ignored. Ctrl-Z is a key in raw mode.
  g_stop_installed = has_default_action(SIGTSTP);
  if (g_stop_installed) {
    ::sigaction(SIGTSTP, nullptr, &g_previous_stop);
    catch_stop_request();
  }
}

TtyBackend::~TtyBackend() {
  if (g_stop_installed) ::sigaction(SIGTSTP, &g_previous_stop, nullptr);
  g_stop_installed = false;
  ::sigaction(SIGCONT, &g_previous_continue, nullptr);
  ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
  g_notice_fd.store(-1);
  ::close(notice_read_);
  ::close(notice_write_);
}

Size TtyBackend::size() {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) throw os_error("read the terminal size", errno);
  return Size{ws.ws_col, ws.ws_row};
}

void TtyBackend::write(std::string_view bytes) {
  if (!write_fully(fd_, bytes)) throw os_error("write to the terminal", errno);
}

bool TtyBackend::connected() const {
  termios mode{};
  return ::tcgetattr(fd_, &mode) == 0;
}

void TtyBackend::wake() { (void)!::write(notice_write_, "k", 1); }

bool TtyBackend::take_waiting_input() {
  pollfd in{fd_, POLLIN, 0};
  if (::poll(&in, 1, 0) <= 0 || (in.revents & POLLIN) == 0) return false;
  char bytes[4096];
  const ssize_t n = ::read(fd_, bytes, sizeof bytes);
  // A failed read is left to the wait below, which reports it.
  if (n <= 0) return false;
  decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
  return true;
}

InputEvent TtyBackend::read_event(task::Deadline deadline, std::stop_token stop) {
  const StopSignal signal(stop);
  for (;;) {
    if (auto key = decoder_.next()) {
      escape_grace_ = task::Deadline::never();
      return InputEvent{InputKind::Key, *key, {}};
    }
    // The grace runs from when the partial sequence arrived, across calls
    // and wake-ups: a loop woken more often than the grace lasts must still
    // see a lone ESC turn into the Esc key.
    const bool partial = decoder_.holds_partial();
    if (!partial) {
      escape_grace_ = task::Deadline::never();
    } else if (escape_grace_.is_never()) {
      escape_grace_ = task::Deadline::after(kEscapeGrace);
    } else if (escape_grace_.expired()) {
      // What came while the loop was away (drawing a frame, say) is the
      // rest of the sequence, however late it is read.
      if (take_waiting_input()) continue;
      // Nothing followed: a lone ESC is the Esc key, a cut sequence goes.
      escape_grace_ = task::Deadline::never();
      if (auto key = decoder_.flush()) return InputEvent{InputKind::Key, *key, {}};
      continue;
    }
    if (woken_pending_) {
      woken_pending_ = false;
      return InputEvent{InputKind::Woken, {}, {}};
    }
    if (stop.stop_requested()) return InputEvent{InputKind::Cancelled, {}, {}};
    pollfd fds[3] = {{fd_, POLLIN, 0}, {notice_read_, POLLIN, 0}, {signal.fd(), POLLIN, 0}};
    const int ready =
        ::poll(fds, signal.fd() >= 0 ? 3 : 2, poll_timeout_ms(deadline.earliest(escape_grace_)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw os_error("wait for terminal input", errno);
    }
    if (ready == 0) {
      if (partial && escape_grace_.expired()) continue;  // flushed above
      if (deadline.expired()) return InputEvent{InputKind::TimedOut, {}, {}};
      continue;
    }
    if (fds[2].revents != 0) return InputEvent{InputKind::Cancelled, {}, {}};
    // Keys are read before the notices are answered, so that a loop woken
    // without pause still gets what was typed.
    if (fds[0].revents != 0) {
      if ((fds[0].revents & POLLNVAL) != 0) throw os_error("wait for terminal input", EBADF);
      if ((fds[0].revents & POLLIN) == 0) return InputEvent{InputKind::Closed, {}, {}};  // hung up
      char bytes[4096];
      const ssize_t n = ::read(fd_, bytes, sizeof bytes);
      if (n == 0 || (n < 0 && errno == EIO)) return InputEvent{InputKind::Closed, {}, {}};
      if (n > 0) {
        decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        throw os_error("read terminal input", errno);
      }
    }
    if (fds[1].revents != 0) {
      Notices notices = take_notices(notice_read_, woken_pending_);
      while (notices.stop_asked) {
        // The shell gets its terminal as it gave it; once continued, the
        // view takes it over again and is painted anew.
        guard_.suspend();
        stop_as_asked();
        // The continue that ended the stop is answered here; another stop
        // may have been asked for since.
        notices = take_notices(notice_read_, woken_pending_);
        notices.continued = true;
      }
      if (notices.continued) {
        guard_.resume();
        return InputEvent{InputKind::Resumed, {}, size()};
      }
      if (notices.resized) return InputEvent{InputKind::Resize, {}, size()};
    }
  }
}

}  // namespace kelvane::term
