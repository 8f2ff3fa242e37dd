#pragma once
// The real terminal. `TerminalModeGuard` takes a terminal over for a
// full-screen view (raw mode, alternate screen, hidden cursor) and gives it
// back on every way out: its destructor, `exit`, the termination signals
// that would end the program at once (SIGTERM, SIGHUP, SIGINT, SIGQUIT left
// to their default action: the terminal is restored, then the signal takes
// its course) and, through `restore_terminal_now`, the fault handler.
// `TtyBackend` draws on such a terminal and reads its keys, turns SIGWINCH
// into a Resize event, and answers job control: a SIGTSTP gives the
// terminal back, then stops the process; when it is continued (SIGCONT) the
// terminal is taken over again and a Resumed event asks for a whole frame.

#include <termios.h>

#include <string>

#include "term/backend.hpp"

namespace kelvane::term {

/// How long the rest of an escape sequence may take to arrive before a
/// lone ESC counts as the Esc key.
inline constexpr std::chrono::milliseconds kEscapeGrace{25};

/// The bytes that give the terminal back (also written by
/// `restore_terminal_now`).
inline constexpr std::string_view kRestoreSequence = "\x1b[0m\x1b[?25h\x1b[?1049l";
/// The bytes that take it over.
inline constexpr std::string_view kTakeOverSequence = "\x1b[?1049h\x1b[?25l";

class TerminalModeGuard {
 public:
  /// Takes over terminal `fd` (which stays open and owned by the caller).
  /// Throws `Error` when `fd` is not a terminal, another guard is active,
  /// or the mode cannot be set.
  explicit TerminalModeGuard(int fd);
  /// Gives the terminal back.
  ~TerminalModeGuard();
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

  /// Gives the terminal back now (the destructor then does nothing).
  void restore() noexcept;
  /// Gives the terminal back for a while (the process is about to stop)...
  void suspend() noexcept;
  /// ...and takes it over again. Failures are left to the next write.
  void resume() noexcept;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool active_ = false;
};

class TtyBackend : public Backend {
 public:
  /// Takes over terminal `fd` as `TerminalModeGuard` does. Throws `Error`.
  explicit TtyBackend(int fd);
  ~TtyBackend() override;
  TtyBackend(const TtyBackend&) = delete;
  TtyBackend& operator=(const TtyBackend&) = delete;

  Size size() override;
  void write(std::string_view bytes) override;
  InputEvent read_event(task::Deadline deadline, std::stop_token stop) override;
  void wake() override;

  /// Gives the terminal back now (see `TerminalModeGuard::restore`).
  void restore() noexcept { guard_.restore(); }
  /// False once the terminal has hung up (its modes can no longer be read).
  bool connected() const;

 private:
  TerminalModeGuard guard_;
  int fd_;
  int notice_read_ = -1;  // self-pipe: SIGWINCH and `wake` write a byte
  int notice_write_ = -1;
  KeyDecoder decoder_;
  bool woken_pending_ = false;
  // When the partial escape sequence held by `decoder_` counts as ended.
  task::Deadline escape_grace_;

  // Feeds the decoder what input is waiting, without waiting; true when
  // there was some.
  bool take_waiting_input();
};

}  // namespace kelvane::term
