#pragma once
// An advisory lock (BSD flock) on a file, held for as long as the object
// lives. The kernel lets go of it when its process ends, however it ends
// (SIGKILL included), so a lock that can be taken tells that its last holder
// is gone: a mark of work in progress that cannot outlive the worker.
//
// The lock belongs to the open file, not to the process: two locks taken
// through two `HeldLock`s exclude each other even within one process, and
// child processes never inherit one (the file is opened close-on-exec).

#include <filesystem>
#include <optional>

namespace kelvane::fs {

class HeldLock {
 public:
  enum class Kind { Shared, Exclusive };

  /// Opens `path`, creating it (mode 0600) when missing, and waits for the
  /// lock. Throws "lock <path>" over the system error, or over "not a
  /// regular file" at once when something else (a link, a FIFO) is there.
  static HeldLock acquire(const std::filesystem::path& path, Kind kind);
  /// As `acquire`, but nothing when another holder's lock excludes this one.
  static std::optional<HeldLock> try_acquire(const std::filesystem::path& path, Kind kind);

  HeldLock(HeldLock&& other) noexcept;
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  /// Lets go of the lock; the file stays.
  ~HeldLock();

  /// Deletes the file while the lock is still held, then lets go: whoever
  /// opens the path afterwards finds a new file. Failures are ignored.
  void remove_and_release() noexcept;

 private:
  HeldLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  static std::optional<HeldLock> lock(const std::filesystem::path& path, Kind kind, bool wait);
  void release() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace kelvane::fs
