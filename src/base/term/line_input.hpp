#pragma once
// Reading one line of input from a descriptor (standard input, a pipe)
// under a deadline that a stop token can cut short. Nothing is read ahead:
// the bytes after the line feed stay for the next reader, and a read that
// gives up leaves no thread and no buffered input behind, so an abandoned
// question cannot take the answer to a later one.

#include <stop_token>
#include <string>

#include "task/wait.hpp"

namespace kelvane::term {

enum class LineStatus {
  Line,       // a line was read (the last one of the input needs no line feed)
  End,        // end of input before any byte of a line
  Failed,     // the read failed (`error` holds the errno)
  TimedOut,   // the deadline came first
  Cancelled,  // stop was requested first
};

struct LineInput {
  LineStatus status = LineStatus::End;
  /// The line without its line feed (a carriage return before it is kept);
  /// set for `Line` only.
  std::string line;
  int error = 0;
};

/// Reads one line from `fd`. Bytes of a line cut short by the deadline or a
/// stop are consumed and dropped.
LineInput read_line(int fd, task::Deadline deadline, std::stop_token stop);

/// True when `fd` is a terminal.
bool is_terminal(int fd);

}  // namespace kelvane::term
