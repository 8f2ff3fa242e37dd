#pragma once
// Writing command results. Results and log lines share standard output, so
// both go through the same C stream and are flushed per write, keeping
// their order. SIGPIPE is ignored by the process, so a reader that went
// away (`kelvane models | head -1`) shows up here as a failed write.

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kelvane::app {

/// Marks the error of a write to a standard output nobody reads any more.
/// The entry ends the command quietly on it, without an error report.
struct StdoutClosed : ErrorMarker {};

/// Writes `text` to standard output and flushes; false when that failed.
[[nodiscard]] bool write_stdout(std::string_view text);

/// Writes `text` to standard output; throws an `Error` carrying
/// `StdoutClosed` when it cannot be written.
void print(std::string_view text);

/// Writes `text` to standard error; a failure is ignored (there is nowhere
/// left to say so).
void write_stderr(std::string_view text);

/// A command's standard output. Whether it is a terminal decides how text
/// that came from outside the program is shown.
class Output {
 public:
  /// `terminal`: standard output is a terminal.
  explicit Output(bool terminal = false) : terminal_(terminal) {}
  /// Standard output of this process, asking the system whether it is a
  /// terminal.
  static Output standard();

  [[nodiscard]] bool terminal() const { return terminal_; }
  /// As `print`.
  void print(std::string_view text) const;
  /// As `print`, for `text` that carries text from outside the program
  /// (stored memory and suggestions, skills, indexed session events, names
  /// a user or service gave): on a terminal its control characters are
  /// replaced (`text::replace_control_characters`); anywhere else it is
  /// written byte for byte.
  void print_outside(std::string_view text) const;
  /// As `write_stdout`.
  [[nodiscard]] bool write(std::string_view text) const;
  /// As `write`, for text from outside as `print_outside` says.
  [[nodiscard]] bool write_outside(std::string_view text) const;

 private:
  /// `text` as it may reach this output.
  std::string shown(std::string_view text) const;

  bool terminal_;
};

}  // namespace kelvane::app
