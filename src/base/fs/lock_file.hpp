#pragma once
// Lock files that hold their owner's process id ("4242\n"). The existence of
// the file is the lock, and its holder keeps a BSD flock on it for as long
// as it holds it: the kernel lets go of the flock when the holder's process
// ends, however it ends, so a lock file that nobody flocks was left behind
// and is broken by the next taker. The pid is only there to name the holder
// in messages; a process id says nothing about liveness (a zombie still
// answers kill(pid, 0), and an unrelated process may have the id since).
//
// Properties kept:
// - A lock is never visible empty: the pid is written to a private file,
//   which is flocked and then published with link(2) (failing like O_EXCL
//   when the lock exists).
// - A stale lock is broken by exactly one taker: the breaker holds the
//   flock of the very file it deletes, and checks first that the path
//   still names that file; a taker that finds the path changed goes round
//   again instead of deleting.
// - flock belongs to the open file description, so threads of one process
//   exclude each other as processes do. The descriptor is close-on-exec:
//   children never inherit a lock.
// - Nothing waits on what is at a lock path: it is opened without following
//   a link and without blocking, and anything but a regular file there (a
//   FIFO, a directory, a device, a symbolic link) is refused, never read.
// - A process that holds one lock file may publish that same file as
//   another lock (a second hard link): it already holds our pid and our
//   flock, so the lock appears whole at once, without a new file being
//   made and freed on every take.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "fs/unique_fd.hpp"

namespace kelvane::fs {

/// Holds a lock file: its descriptor, flocked. Deletes the file (when the
/// path still names it) and closes the descriptor when destroyed; failures
/// are ignored. Movable, not copyable.
class LockFileGuard {
 public:
  /// Takes over `fd`, which holds the flock of the lock file at `path`.
  LockFileGuard(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~LockFileGuard() { release(); }
  LockFileGuard(LockFileGuard&& other) noexcept = default;
  LockFileGuard& operator=(LockFileGuard&& other) noexcept;
  LockFileGuard(const LockFileGuard&) = delete;
  LockFileGuard& operator=(const LockFileGuard&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The flocked descriptor, owned by the guard.
  int fd() const { return fd_.get(); }

 private:
  void release() noexcept;
  UniqueFd fd_;
  std::filesystem::path path_;
};

/// The pid text of a lock file: Unicode white space trimmed, an optional "+",
/// then decimal digits only, at most 4294967295.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);

/// The outcome of one try at a lock file.
struct LockAttempt {
  enum class Outcome {
    /// The lock file was created with our pid; `guard` holds it.
    Acquired,
    /// A lock file that nobody held was deleted; try again at once.
    BrokeStale,
    /// The lock file went away or was replaced while we looked at it (its
    /// holder let go); try again at once.
    Vanished,
    /// Held by a live holder whose pid is `holder` (unset when the file
    /// holds no pid), or the lock could not be made or looked at.
    Busy,
    /// Something other than a regular file is at the path: no lock can be
    /// taken there until it is removed.
    NotRegular,
  };
  Outcome outcome = Outcome::Busy;
  std::optional<LockFileGuard> guard;
  std::optional<std::uint32_t> holder;
};

/// One try: publish our pid at `path`; when something is there, break it if
/// nobody holds it. Never throws for file-system reasons. With `held` (the
/// flocked descriptor of a lock file this process holds, see
/// `LockFileGuard::fd`) that file is published at `path` by a hard link, and
/// the guard holds the flock through a descriptor of its own (letting go
/// deletes `path` only); where that link cannot be made for another reason
/// than something at `path` (no /proc, no hard links, the file deleted), a
/// new file is published as without `held`.
[[nodiscard]] LockAttempt try_lock_file_once(const std::filesystem::path& path, int held = -1);

/// The cause given for a lock path that holds something other than a
/// regular file.
inline constexpr const char* kLockNotRegularFile = "not a regular file";

/// Opens what is at the lock path `path` with `flags` (O_CLOEXEC,
/// O_NOFOLLOW and O_NONBLOCK added; a file O_CREAT makes gets mode 0600) so
/// that nothing waits on it: a link is not followed (errno ELOOP) and a FIFO
/// is not waited on. `regular` tells whether what was opened is a regular
/// file. An empty descriptor, with errno set, when it cannot be opened.
UniqueFd open_lock_path(const std::filesystem::path& path, int flags, bool& regular);

/// The pid written in the lock file at `path`, when it is a regular file
/// (looked at without following a link or blocking) whose text parses as one.
std::optional<std::uint32_t> lock_file_holder(const std::filesystem::path& path);

struct LockRetry {
  int attempts = 50;
  std::chrono::milliseconds pause{100};
};

/// Up to `retry.attempts` tries; after a broken or vanished lock the next
/// try follows at once, a busy lock pauses first (no pause after the last
/// try). Returns nothing when the attempts are used up, or when `stop` is
/// requested during a pause. Throws `kLockNotRegularFile` at once when
/// something other than a regular file is at `path`. Each try is
/// `try_lock_file_once(path, held)`.
[[nodiscard]] std::optional<LockFileGuard> acquire_lock_file(const std::filesystem::path& path,
                                                             const LockRetry& retry = {},
                                                             std::stop_token stop = {}, int held = -1);

}  // namespace kelvane::fs
