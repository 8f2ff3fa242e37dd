#pragma once
// The mark of the one process that works on a session: ".session.lock" in
// the session directory, holding that process's id and flocked by it for as
// long as it holds the mark (fs/lock_file.hpp). The interface, `kelvane run`
// and the daemon's runs take it for as long as they work on a session and
// refuse a session that another live process has marked, so that two
// processes never append to one log at once. A mark that nobody flocks was
// left by a process that has ended (a zombie, or one whose id another
// process has since, included), and is replaced.
//
// Within one process the mark is shared: a second hold of the same session
// (through another handle on it) counts up, and the file goes with the last
// hold.
//
// Thread-safety: holds may be taken and dropped from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace kelvane::session {

/// Carried by the error of a session that another process has marked;
/// `pid` is unset when the holder cannot be told.
struct SessionInUse : ErrorMarker {
  explicit SessionInUse(std::optional<std::uint32_t> holder) : pid(holder) {}
  std::optional<std::uint32_t> pid;
};

/// The name of the mark in a session directory.
inline constexpr const char* kSessionLockName = ".session.lock";

/// One hold of a session's mark. Movable, not copyable.
class SessionLock {
 public:
  /// Takes the mark of the session in `dir` for this process, or shares it
  /// when this process holds it already; `id` names the session in the
  /// error. A mark that no live process holds is replaced (a few times at
  /// most). Throws, carrying `SessionInUse`, "session {id} is in use by
  /// process {pid}" when another live process holds it, or
  /// "session is in use by another process. Remove {path} if stale." when
  /// the holder cannot be told (the file does not read as a process id, or
  /// cannot be made). Something other than a regular file at the lock path
  /// is refused at once: "could not acquire session lock: {path}" with the
  /// cause "not a regular file", without `SessionInUse`.
  static SessionLock acquire(const std::filesystem::path& dir, std::string_view id);

  ~SessionLock();
  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  /// The flocked descriptor of the mark's file, valid while this hold
  /// lives: the session's write lock is published as a second link to it
  /// (write_lock.hpp). -1 once moved from.
  int file_descriptor() const;

 private:
  explicit SessionLock(std::filesystem::path key) : key_(std::move(key)) {}
  void release() noexcept;

  /// The lock file's path as the process's table knows it; empty once
  /// moved from or released.
  std::filesystem::path key_;
};

}  // namespace kelvane::session
