#include "term/tty_backend.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "error/error.hpp"
#include "term/emergency_restore.hpp"
#include "term/terminal.hpp"

namespace kelvane::term {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal in its usual cooked mode: the test holds the master
// side, the code under test gets the slave side.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ASSERT_EQ(::tcgetattr(slave_, &cooked_), 0);
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  // Reads the master side until what it read holds `text` (or 5 s pass).
  std::string read_until(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (seen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd in{master_, POLLIN, 0};
      if (::poll(&in, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return seen_;
  }
  // Everything written to the terminal so far, once the writes under test
  // are done: a marker written behind them on the same side reaches the
  // master after them, however the terminal hands the bytes over and
  // however late, so all of them have been read once the marker has.
  std::string all_written() {
    static constexpr std::string_view kMarker = "<end of what was written>";
    EXPECT_EQ(::write(slave_, kMarker.data(), kMarker.size()), static_cast<ssize_t>(kMarker.size()));
    read_until(kMarker);
    const std::size_t at = seen_.find(kMarker);
    EXPECT_NE(at, std::string::npos) << "the marker never came back";
    if (at != std::string::npos) seen_.erase(at, kMarker.size());
    return seen_;
  }
  void type(std::string_view bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  termios mode() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  void expect_cooked_mode() const {
    const termios now = mode();
    EXPECT_EQ(now.c_iflag, cooked_.c_iflag);
    EXPECT_EQ(now.c_oflag, cooked_.c_oflag);
    EXPECT_EQ(now.c_cflag, cooked_.c_cflag);
    EXPECT_EQ(now.c_lflag, cooked_.c_lflag);
    EXPECT_EQ(now.c_cc[VMIN], cooked_.c_cc[VMIN]);
  }

  int master_ = -1;
  int slave_ = -1;
  termios cooked_{};
  std::string seen_;
};

TEST_F(PtyTest, GuardTakesTheTerminalOverAndGivesItBack) {
  {
    TerminalModeGuard guard(slave_);
    const termios raw = mode();
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(all_written(), kTakeOverSequence);
    EXPECT_THROW(TerminalModeGuard second(slave_), Error);
  }
  expect_cooked_mode();
  EXPECT_EQ(all_written(), std::string(kTakeOverSequence) + std::string(kRestoreSequence));

  // Restored once only: an explicit restore, the destructor and the hook
  // add nothing more.
  {
    TerminalModeGuard guard(slave_);
    guard.restore();
    restore_terminal_now();
  }
  restore_terminal_now();
  const std::string twice = std::string(kTakeOverSequence) + std::string(kRestoreSequence) +
                            std::string(kTakeOverSequence) + std::string(kRestoreSequence);
  // A third restore would show.
  EXPECT_EQ(all_written(), twice);
  expect_cooked_mode();
}

TEST_F(PtyTest, GuardRefusesWhatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_THROW(TerminalModeGuard guard(fds[0]), Error);
  ::close(fds[0]);
  ::close(fds[1]);
  // The refusal left nothing taken: a terminal can still be taken over.
  TerminalModeGuard guard(slave_);
}

// A child process takes the terminal over and then ends in one of the
// ways that skip destructors: the terminal must still be given back.
TEST_F(PtyTest, TerminalIsGivenBackWhenTheProcessEndsAbnormally) {
  struct Case {
    const char* name;
    void (*end)();
    int signal;  // the signal that ends the child; 0 for an exit
  };
  const Case cases[] = {
      {"SIGTERM", [] { ::kill(::getpid(), SIGTERM); }, SIGTERM},
      {"SIGHUP", [] { ::kill(::getpid(), SIGHUP); }, SIGHUP},
      {"SIGINT sent from outside", [] { ::kill(::getpid(), SIGINT); }, SIGINT},
      {"exit without unwinding", [] { std::exit(3); }, 0},
      {"fault handler calling the hook",
       [] {
         std::signal(SIGABRT, [](int) {
           restore_terminal_now();
           std::signal(SIGABRT, SIG_DFL);
         });
         std::abort();
       },
       SIGABRT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(master_);
      {
        TerminalModeGuard guard(slave_);
        c.end();
        for (;;) ::pause();
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.signal != 0) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 3);
    }
    // Given back once: a second restore would show.
    EXPECT_EQ(all_written(), std::string(kTakeOverSequence) + std::string(kRestoreSequence));
    expect_cooked_mode();
  }
}

TEST_F(PtyTest, BackendReadsKeysResizesAndWakeUps) {
  TtyBackend backend(slave_);
  EXPECT_EQ(backend.size(), (Size{80, 24}));
  const auto soon = [] { return task::Deadline::after(5s); };

  type("a\x1b[1;5C\x1b[3~");
  for (const auto& expected :
       {KeyEvent::character(U'a'), KeyEvent::key(KeyCode::Right, kControl), KeyEvent::key(KeyCode::Delete)}) {
    const InputEvent e = backend.read_event(soon(), {});
    ASSERT_EQ(e.kind, InputKind::Key);
    EXPECT_EQ(describe(e.key), describe(expected));
  }
  // A lone ESC becomes the Esc key once nothing follows it.
  type("\x1b");
  InputEvent e = backend.read_event(soon(), {});
  ASSERT_EQ(e.kind, InputKind::Key);
  EXPECT_EQ(e.key, KeyEvent::key(KeyCode::Esc));

  winsize ws{};
  ws.ws_col = 50;
  ws.ws_row = 20;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  ::raise(SIGWINCH);
  e = backend.read_event(soon(), {});
  EXPECT_EQ(e.kind, InputKind::Resize);
  EXPECT_EQ(e.size, (Size{50, 20}));

  std::thread waker([&] { backend.wake(); });
  EXPECT_EQ(backend.read_event(soon(), {}).kind, InputKind::Woken);
  waker.join();

  EXPECT_EQ(backend.read_event(task::Deadline::after(1ms), {}).kind, InputKind::TimedOut);
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(backend.read_event(soon(), stop.get_token()).kind, InputKind::Cancelled);
  stopper.join();

  ::close(master_);
  master_ = -1;
  EXPECT_EQ(backend.read_event(soon(), {}).kind, InputKind::Closed);
}

// A loop that is woken without pause (a reply streaming faster than the
// escape grace) still reads what is typed, and a lone ESC still becomes
// the Esc key once its grace has passed since it arrived.
TEST_F(PtyTest, ALoneEscIsTheEscKeyHoweverOftenTheLoopIsWoken) {
  TtyBackend backend(slave_);
  type("\x1b");
  std::optional<InputEvent> key;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!key && std::chrono::steady_clock::now() < until) {
    backend.wake();
    const InputEvent e = backend.read_event(task::Deadline::after(5s), {});
    if (e.kind == InputKind::Key)
      key = e;
    else
      ASSERT_EQ(e.kind, InputKind::Woken);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(key.has_value()) << "the Esc key never came while the loop was woken";
  EXPECT_EQ(key->key, KeyEvent::key(KeyCode::Esc));
}

// A sequence whose rest arrived while the loop was busy elsewhere for
// longer than the escape grace is still one key: what is waiting unread
// is taken before the grace's end cuts the sequence. The ESC byte a paste
// or a remote terminal sends last in one piece is completed the same way.
TEST_F(PtyTest, TheRestOfASequenceWaitingUnreadIsTakenBeforeTheGraceEndsIt) {
  TtyBackend backend(slave_);
  const struct {
    const char* name;
    std::string_view first;
    std::string_view rest;
    KeyEvent key;
  } cases[] = {
      {"page down", "\x1b[6", "~", KeyEvent::key(KeyCode::PageDown)},
      {"a lone ESC, then a cursor key", "\x1b", "[A", KeyEvent::key(KeyCode::Up)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    type(c.first);
    // The first piece is read and its grace starts, to end after this wait.
    EXPECT_EQ(backend.read_event(task::Deadline::after(kEscapeGrace / 2), {}).kind, InputKind::TimedOut);
    type(c.rest);
    // The loop is away (drawing, say) until well past the grace.
    std::this_thread::sleep_for(kEscapeGrace * 4);
    const InputEvent e = backend.read_event(task::Deadline::after(5s), {});
    ASSERT_EQ(e.kind, InputKind::Key);
    EXPECT_EQ(describe(e.key), describe(c.key));
    EXPECT_EQ(backend.read_event(task::Deadline::after(50ms), {}).kind, InputKind::TimedOut);
  }
}

TEST_F(PtyTest, FramesReachTheTerminalAsOneWrite) {
  {
    TtyBackend backend(slave_);
    Terminal terminal(backend, ColorMode::Color);
    terminal.draw([](Frame& f) {
      f.buffer.set_string(0, 0, "hi", {});
      f.cursor = Position{2, 0};
    });
    EXPECT_EQ(all_written(), std::string(kTakeOverSequence) + "\x1b[0m\x1b[2J\x1b[1;1Hhi\x1b[1;3H\x1b[?25h");
  }
  expect_cooked_mode();
}

// A stop from job control (SIGTSTP from outside; Ctrl-Z is a key in raw
// mode): the terminal is given back before the process stops, and taken
// over again once it is continued, with a Resumed event to paint it anew.
TEST_F(PtyTest, AStopGivesTheTerminalBackAndAContinueTakesItOverAgain) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A process group of its own whose parent is in another one of the
    // same session, as a shell's job is: the stop applies to it.
    ::setpgid(0, 0);
    ::close(master_);
    ::close(ready[0]);
    TtyBackend backend(slave_);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const InputEvent e = backend.read_event(task::Deadline::after(30s), {});
      if (e.kind == InputKind::Resumed) ::_exit(0);
      if (e.kind != InputKind::Key) ::_exit(2);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(all_written(), kTakeOverSequence);

  ASSERT_EQ(::kill(child, SIGTSTP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(all_written(), std::string(kTakeOverSequence) + std::string(kRestoreSequence));
  expect_cooked_mode();

  ASSERT_EQ(::kill(child, SIGCONT), 0);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(all_written(),
            std::string(kTakeOverSequence) + std::string(kRestoreSequence) + std::string(kTakeOverSequence));
}

}  // namespace
}  // namespace kelvane::term
