#pragma once
// The one way this program runs a child process (shell commands, git,
// verification commands; and, through `launch`, the browser opener, which
// may outlive the call).
//
// Every child gets standard input from /dev/null, its standard output and
// standard error through pipes, its own process group, default signal
// dispositions and an empty signal mask, no descriptor of ours but the
// three standard ones, and this process's environment less the variables
// the caller names: the caller knows which of them are secrets. A time-out,
// a cancellation, or an exception that abandons the run sends SIGKILL to
// the child's whole process group and reaps the child, so background
// processes it started do not outlive the run (unless they left the group
// themselves). With the guard of child_group_guard.hpp started, the groups
// of runs in progress do not outlive this process either.
//
// Thread-safety: `run` may be called from many threads at once; each call
// owns its child, pipes and buffers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace kelvane::process {

/// Bytes read from a pipe at a time, and so the largest output piece.
inline constexpr std::size_t kReadChunkBytes = 8192;

inline constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

struct Command {
  /// Run directly; a name without "/" is looked up in this process's PATH.
  /// No shell is involved unless the caller names one (`sh -c`, `$SHELL -lc`).
  std::string program{};
  /// The arguments after the program name.
  std::vector<std::string> args{};
  /// Working directory of the child; absent: this process's own.
  std::optional<std::filesystem::path> cwd{};
  /// Variables set (or replaced) in the child, on top of this process's
  /// environment minus `env_remove`.
  std::vector<std::pair<std::string, std::string>> env_set{};
  /// Variables removed from the child's environment, such as the caller's
  /// secrets.
  std::vector<std::string> env_remove{};
};

enum class Stream { Stdout, Stderr };

/// Called on the thread that runs the command, once per piece read (at most
/// `kReadChunkBytes` bytes, raw and possibly cut inside a UTF-8 character),
/// in the order read, including pieces past the byte limits. An exception
/// from it abandons the run (the group is killed) and propagates.
using OutputCallback = std::function<void(Stream stream, std::string_view bytes)>;

struct RunOptions {
  /// Counted from just after the start; absent, or too large for the clock,
  /// means no limit.
  std::optional<std::chrono::milliseconds> timeout{};
  /// Bytes of each stream kept in the result. The pipes are drained to
  /// their end regardless, so a chatty child never blocks on a full pipe.
  std::size_t max_stdout_bytes = kUnlimited;
  std::size_t max_stderr_bytes = kUnlimited;
  OutputCallback on_output{};
};

/// What was kept of one output stream.
struct Captured {
  /// The first bytes of the stream, at most the stream's limit.
  std::string bytes{};
  /// Every byte read from the stream.
  std::uint64_t total_bytes = 0;
  /// True when bytes were read past the limit.
  bool truncated = false;
};

struct Result {
  /// The exit code when the child exited normally.
  std::optional<int> exit_code{};
  /// The signal that ended the child (SIGKILL after a time-out or cancel).
  std::optional<int> signal{};
  /// The time-out ended the run; the group was killed.
  bool timed_out = false;
  /// The stop token ended the run; the group was killed. A run whose token
  /// was already stopped starts nothing and has neither code nor signal.
  bool cancelled = false;
  /// Output read before the run ended (also after a time-out or cancel).
  Captured out{};
  Captured err{};
  /// From just before the start until the child exited and both pipes
  /// reached their end (or the run was ended).
  std::chrono::steady_clock::duration duration{};

  /// Exited with code 0, neither timed out nor cancelled.
  bool success() const { return exit_code == 0 && !timed_out && !cancelled; }
};

/// Marker on the error of a child that could not be started: the program
/// is missing or not executable, or the working directory cannot be entered.
struct SpawnError : ErrorMarker {
  SpawnError(std::string program_name, int error_number)
      : program(std::move(program_name)), errnum(error_number) {}
  std::string program{};
  int errnum;
};

/// Runs `command` to its end: the child has exited and both output pipes
/// have reached their end (a background process holding a pipe open keeps
/// the run going until it closes it, or until the time-out).
///
/// Throws `kelvane::Error`:
/// - "spawn 'PROGRAM': REASON" (`SpawnError` and `OsErrorMarker`) when the
///   program cannot be started;
/// - "working directory 'DIR': REASON" (`SpawnError` and `OsErrorMarker`)
///   when the working directory cannot be entered;
/// - "nul byte found in provided data" when the program, an argument, the
///   working directory or an environment entry holds a NUL character;
/// - an OS error when reading a pipe or waiting fails (the group is killed).
/// A time-out, a cancellation and a non-zero exit are results, not errors.
Result run(const Command& command, const RunOptions& options = {}, std::stop_token stop = {});

/// Starts a program that may outlive the call (the browser opener): in a
/// session of its own, every standard stream on /dev/null, no descriptor of
/// ours, the environment as for `run`. Waits up to `wait`, or until `stop`,
/// for it to end, and then returns how it ended (a `Result` without
/// output); returns nothing when it still runs, and it is then reaped in
/// the background whenever it ends, never killed. Throws as `run` does when
/// the program cannot be started.
std::optional<Result> launch(const Command& command, std::chrono::milliseconds wait,
                             std::stop_token stop = {});

}  // namespace kelvane::process
