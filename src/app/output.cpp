/*
 * Writes text to standard output and standard error, flushing each time. A failure on standard
 * output reaches the caller, as false or a thrown `Error`; one on standard error is dropped.
 * `Output` also replaces control characters in outside text, but only when built for a terminal.
 */
#include "app/output.hpp"

#include <cerrno>
#include <cstdio>

#include "fs/standard_fds.hpp"
#include "fs/stdio_stream.hpp"
#include "term/line_input.hpp"
#include "text/control_characters.hpp"

namespace kelvane::app {

bool write_stdout(std::string_view text) { return fs::write_and_flush(stdout, text); }

void print(std::string_view text) {
  if (!write_stdout(text)) {
    // No call may come between the failed write and this, or `errno` could be overwritten.
    Error error = os_error("write standard output", errno);
    error.add_marker(StdoutClosed{});
    throw error;
  }
}

void write_stderr(std::string_view text) { (void)fs::write_and_flush(stderr, text); }

Output Output::standard() { return Output(term::is_terminal(fs::kStandardOutput)); }

void Output::print(std::string_view text) const { app::print(text); }

std::string Output::shown(std::string_view text) const {
  return terminal_ ? text::replace_control_characters(text) : std::string(text);
}

void Output::print_outside(std::string_view text) const { app::print(shown(text)); }

bool Output::write(std::string_view text) const { return write_stdout(text); }

bool Output::write_outside(std::string_view text) const { return write_stdout(shown(text)); }

}  // namespace kelvane::app
