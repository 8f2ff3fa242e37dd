#pragma once
// Holders of lock files (fs/lock_file.hpp) for tests: one in this process
// through a descriptor of its own, as a live process holds a lock; and a
// child process that holds one and can be killed and left unreaped, a
// zombie whose pid still answers kill(pid, 0).

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace kelvane::testing {

/// A lock file flocked through a descriptor of its own: the program's lock
/// code finds it held, also within this process.
class HeldLockFile {
 public:
  /// Writes `contents` to `path` (replacing the file) and flocks it.
  HeldLockFile(const std::filesystem::path& path, std::string_view contents);
  ~HeldLockFile() { let_go(); }
  HeldLockFile(const HeldLockFile&) = delete;
  HeldLockFile& operator=(const HeldLockFile&) = delete;

  /// Closes the descriptor: the lock is free, the file stays (as after a
  /// crash).
  void let_go();

 private:
  int fd_ = -1;
};

/// A child process that creates the lock file at `path` holding its pid,
/// flocks it and waits. Killed and reaped when destroyed.
class LockHoldingChild {
 public:
  explicit LockHoldingChild(const std::filesystem::path& path);
  ~LockHoldingChild();
  LockHoldingChild(const LockHoldingChild&) = delete;
  LockHoldingChild& operator=(const LockHoldingChild&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends SIGKILL and returns once the child is a zombie, not reaped.
  void kill_and_leave_unreaped();

 private:
  pid_t pid_ = -1;
};

}  // namespace kelvane::testing
