#pragma once
// The lock file that lets one writer at a time change a session's files:
// ".write.lock" in the session directory, holding its owner's process id
// and flocked by it while held. Every write of the log or of "session.json"
// takes it after the handle's mutex, so it excludes other processes and
// other handles on the same session. Built on the lock files of
// fs/lock_file.hpp (a lock is never visible empty; a lock that nobody
// flocks, its owner having ended, is broken by exactly one taker).

#include <filesystem>
#include <stop_token>

#include "fs/lock_file.hpp"

namespace kelvane::session {

/// Holds a session lock; deletes the lock file and lets go of it when
/// destroyed.
using AdvisoryLockGuard = fs::LockFileGuard;

/// The name of the write lock in a session directory.
inline constexpr const char* kWriteLockName = ".write.lock";

/// Takes the lock file at `path`: up to `retry.attempts` tries, `retry.pause`
/// apart while a live holder has it (about 4.9 seconds with the
/// defaults). Throws "could not acquire session lock: {path}" when the tries
/// are used up or `stop` is requested while waiting, and at once, with the
/// cause "not a regular file", when something else is at `path`. With
/// `held` (a lock file this process holds, such as the session's mark) that
/// file is put at `path` instead of a new one (`fs::try_lock_file_once`).
AdvisoryLockGuard advisory_lock(const std::filesystem::path& path, const fs::LockRetry& retry = {},
                                std::stop_token stop = {}, int held = -1);

}  // namespace kelvane::session
