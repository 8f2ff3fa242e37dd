#pragma once
// The record behind every copy of a `SessionHandle` and the mutex that
// guards it, for the store's own sources that implement handle operations
// in files of their own. Nothing outside session/store includes this.

#include <mutex>
#include <optional>
#include <utility>

#include "session/store/event_log.hpp"
#include "session/store/remote_update.hpp"
#include "session/store/session_handle.hpp"
#include "session/store/session_lock.hpp"
#include "state/session_index.hpp"
#include "task/task.hpp"

namespace kelvane::session {

struct SessionHandle::Shared {
  Shared(SessionRecord r, StoreTuning t)
      : record(std::move(r)), tuning(t), remote_updates(t.remote_update_limit) {}

  std::mutex mutex;
  SessionRecord record;  // guarded by `mutex`
  /// This handle's hold of the session's mark, while it has one; guarded
  /// by `mutex`.
  std::optional<SessionLock> mark;
  const StoreTuning tuning;
  /// The title, model and working-directory patches on their way to the
  /// hosted copy of the session.
  RemoteUpdateQueue remote_updates;
  /// The background deletion of stale full-text rows a compaction left,
  /// while one runs; guarded by `mutex`. Declared last so that it is
  /// stopped and waited for before the rest goes.
  std::optional<task::JoinHandle<void>> index_purge;
};

/// A log file's stamp as the index records it with the indexed log.
inline std::optional<state::IndexedLogStamp> index_stamp(const std::optional<LogFileStamp>& stamp) {
  if (!stamp) return std::nullopt;
  return state::IndexedLogStamp{stamp->size, stamp->modified_ns};
}

}  // namespace kelvane::session
