#pragma once
// The record behind every copy of a `SessionHandle` and the mutex that
// guards it, for the store's own sources that implement handle operations
// in files of their own. Nothing outside session/store includes this.

#include <exception>
#include <functional>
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
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  /// Runs what the append `start_append_events_batch` began has still to
  /// do, if anything, or waits while another thread runs it; its failure is
  /// kept for `take_background_failure`. Call it before taking `mutex`,
  /// never while holding it (the append takes it).
  void settle_background() noexcept;
  /// `settle_background`, then the kept failure, handed over once.
  std::exception_ptr take_background_failure();

  std::mutex mutex;
  SessionRecord record;  // guarded by `mutex`
  /// This handle's hold of the session's mark, while it has one; guarded
  /// by `mutex`.
  std::optional<SessionLock> mark;
  const StoreTuning tuning;
  /// The title, model and working-directory patches on their way to the
  /// hosted copy of the session.
  RemoteUpdateQueue remote_updates;
  /// The rest of the append whose lines are written, while nobody has run
  /// it, and the failure of the last one, while nobody has been told of
  /// it; both guarded by `background_mutex`, which is held while it runs.
  std::mutex background_mutex;
  std::function<void()> background;
  std::exception_ptr background_failure;
  /// The background deletion of stale full-text rows a compaction left,
  /// while one runs; guarded by `mutex`. Declared last so that it is
  /// stopped and waited for before the rest goes.
  std::optional<task::JoinHandle<void>> index_purge;
};

/// The handle's mutex, taken once an append started in the background has
/// ended: every operation then sees the session as that append left it,
/// and appends keep the order they were asked in.
class HandleLock {
 public:
  explicit HandleLock(SessionHandle::Shared& shared) : lock_((shared.settle_background(), shared.mutex)) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

/// A log file's stamp as the index records it with the indexed log.
inline std::optional<state::IndexedLogStamp> index_stamp(const std::optional<LogFileStamp>& stamp) {
  if (!stamp) return std::nullopt;
  return state::IndexedLogStamp{stamp->size, stamp->modified_ns};
}

}  // namespace kelvane::session
