#pragma once
// Lock files that hold their owner's process id ("4242\n"). The existence of
// the file is the lock; the id only lets a later taker tell that the holder
// has died and break the lock.
//
// Why not flock/fcntl on the file itself: other processes of this program
// recognise the lock by the file's existence and its pid contents, so that
// is the contract. fcntl locks would also vanish as soon as any descriptor of
// the file is closed anywhere in the process, and do not exclude threads of
// one process from each other.
//
// Two weaknesses of a plain "create exclusively, then write the pid" lock are
// closed here:
// - The pid is written to a private temporary file first and published with
//   link(2), which fails like O_EXCL when the lock exists; so a lock file is
//   never visible empty (an empty lock could never be told stale).
// - Breaking a stale lock (read pid, find it dead, delete) is done under a
//   BSD flock on the lock's directory, re-checking that the file is still the
//   same one with the same dead pid: two takers that both saw the stale lock
//   can never both delete, and one of them never deletes the fresh lock the
//   other has just created. flock (unlike fcntl locks) belongs to the open
//   file description, so threads of one process exclude each other too.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

namespace kelvane::fs {

/// Holds a lock file; deletes it when destroyed (a failure is ignored). It
/// keeps no descriptor open. Movable, not copyable.
class LockFileGuard {
 public:
  /// Takes over responsibility for an existing lock file at `path`.
  explicit LockFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~LockFileGuard();
  LockFileGuard(LockFileGuard&& other) noexcept;
  LockFileGuard& operator=(LockFileGuard&& other) noexcept;
  LockFileGuard(const LockFileGuard&) = delete;
  LockFileGuard& operator=(const LockFileGuard&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void release() noexcept;
  std::filesystem::path path_;
};

/// True unless the process surely does not exist. A process that exists but
/// may not be signalled (another user's) counts as running, so its lock is
/// never broken; ids that no process can have (0, above the pid_t range)
/// count as not running.
bool is_process_running(std::uint32_t pid);

/// The pid text of a lock file: Unicode white space trimmed, an optional "+",
/// then decimal digits only, at most 4294967295.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);

/// The outcome of one try at a lock file.
struct LockAttempt {
  enum class Outcome {
    /// The lock file was created with our pid; `guard` holds it.
    Acquired,
    /// A stale lock (dead holder) was deleted; try again at once.
    BrokeStale,
    /// Held by a running process (`holder`), or the file cannot be read or
    /// holds no pid (`holder` unset), or it could not be created at all.
    Busy,
  };
  Outcome outcome = Outcome::Busy;
  std::optional<LockFileGuard> guard;
  std::optional<std::uint32_t> holder;
};

/// Whose pid in an existing lock counts as a live holder.
enum class LiveHolders {
  /// Every running process, this one included.
  Any,
  /// Running processes other than this one: for a caller that knows it
  /// holds no lock at the path, so that a lock naming our pid was left by
  /// an earlier process that had the same id.
  OthersOnly,
};

/// One try: publish our pid at `path`; when something is there, read it and
/// break it if its holder is dead. Never throws for file-system reasons.
[[nodiscard]] LockAttempt try_lock_file_once(const std::filesystem::path& path,
                                             LiveHolders live = LiveHolders::Any);

struct LockRetry {
  int attempts = 50;
  std::chrono::milliseconds pause{100};
};

/// Up to `retry.attempts` tries; breaking a stale lock goes on to the next
/// try at once, a busy lock pauses first (no pause after the last try).
/// Returns nothing when the attempts are used up, or when `stop` is
/// requested during a pause.
[[nodiscard]] std::optional<LockFileGuard> acquire_lock_file(const std::filesystem::path& path,
                                                             const LockRetry& retry = {},
                                                             std::stop_token stop = {});

}  // namespace kelvane::fs
