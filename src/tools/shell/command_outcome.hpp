#pragma once
// What the shell and git tools learn from one child process they started,
// before they turn it into a tool result.

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane::tools {

struct CommandOutcome {
  /// Standard output, lossily decoded and cut to the output limit; empty
  /// after a time-out.
  std::string stdout_text;
  /// Standard error likewise; after a time-out, the time-out message.
  std::string stderr_text;
  /// "exit {code} in {ms} ms", "terminated in {ms} ms" or "timed out".
  std::string status;
  /// Absent when a signal ended the process or it timed out.
  std::optional<std::int32_t> exit_code;
  /// Byte lengths of the decoded streams before the limit; 0 after a time-out.
  std::uint64_t stdout_original_bytes = 0;
  std::uint64_t stderr_original_bytes = 0;
  /// From just before the start to the end of the run.
  std::uint64_t duration_ms = 0;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  /// Invalid UTF-8 was replaced by U+FFFD.
  bool stdout_lossy_utf8 = false;
  bool stderr_lossy_utf8 = false;
  bool timed_out = false;
};

}  // namespace kelvane::tools
