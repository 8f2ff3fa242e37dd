#pragma once
// Where frames go and input comes from: the real terminal (TtyBackend) or
// an in-memory stand-in for tests (MemoryBackend). A frame's bytes arrive
// in one `write`; input is read one event at a time under a deadline, so
// the interface can wait on keys, its own timer and its own channel (woken
// through `wake`) together.

#include <stop_token>
#include <string_view>

#include "task/wait.hpp"
#include "term/buffer.hpp"
#include "term/keys.hpp"

namespace kelvane::term {

enum class InputKind : std::uint8_t {
  Key,        // `InputEvent::key` holds a key press
  Resize,     // the terminal changed size; `InputEvent::size` holds the new one
  Woken,      // `Backend::wake` was called
  TimedOut,   // the deadline came first
  Cancelled,  // stop was requested first
  Closed,     // the input ended (the terminal hung up, the script ran out)
  Resumed,    // the process was stopped and continued: the screen must be painted anew
};

struct InputEvent {
  InputKind kind = InputKind::TimedOut;
  KeyEvent key{};
  Size size{};
};

class Backend {
 public:
  virtual ~Backend() = default;
  /// The terminal's size in columns and rows. Throws `Error` when it cannot
  /// be read.
  virtual Size size() = 0;
  /// Writes all of `bytes` (one frame). Throws `Error` on failure.
  virtual void write(std::string_view bytes) = 0;
  /// Waits for the next input event until `deadline` or a stop. Throws
  /// `Error` when reading fails.
  virtual InputEvent read_event(task::Deadline deadline, std::stop_token stop) = 0;
  /// Makes a `read_event` waiting now (or the next one) return `Woken`.
  /// Callable from any thread.
  virtual void wake() = 0;
};

}  // namespace kelvane::term
