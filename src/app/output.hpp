#pragma once
// Writing command results. Results and log lines share standard output, so
// both go through the same C stream and are flushed per write, keeping
// their order. SIGPIPE is ignored by the process, so a reader that went
// away (`kelvane models | head -1`) shows up here as a failed write.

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

}  // namespace kelvane::app
