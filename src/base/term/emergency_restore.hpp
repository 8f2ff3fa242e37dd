#pragma once
// Giving the user's terminal back when the program ends abnormally. While a
// `TerminalModeGuard` holds the terminal (raw mode, alternate screen,
// hidden cursor), a crash, an abort or a termination signal would leave it
// unusable; the fault handler and the termination-signal handlers call
// this to put it back first.

namespace kelvane::term {

/// Writes the restore sequence (attributes reset, cursor shown, alternate
/// screen left) to the held terminal and sets its saved mode back, using
/// only write(2) and tcsetattr(3) on state prepared beforehand:
/// async-signal-safe. Does nothing when no terminal is held; restores at
/// most once per hold.
void restore_terminal_now() noexcept;

}  // namespace kelvane::term
