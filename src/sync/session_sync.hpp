#pragma once
// `sync::SessionSync`: the background synchroniser that keeps the hosted
// service in step with what lies on disk. Each pass reads the session list
// once, registers the sessions whose registration failed when they were
// made, pushes the unsent events of every registered session (batches of
// 200), then the context handles, the agentic artifacts and the global state
// (memory and artifacts) where their generations changed (batches of 64).
//
// What has been sent is recorded on disk only ("remote_sync_seq" in each
// "session.json", the marker files of sync_marker.hpp), so a restarted
// process goes on where the last one stopped.
//
// The synchroniser is read-only during a pass; one task runs its loop, and
// within a pass one request is in flight at a time. Every wait and request
// takes the loop's stop token, so stopping the task ends it promptly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "session/record/session_metadata.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"
#include "task/task.hpp"
#include "task/wait.hpp"

namespace kelvane::client {
class OpenAiClient;
}

namespace kelvane::sync {

/// The period of the loop that both front ends use.
inline constexpr std::chrono::nanoseconds kSyncInterval = std::chrono::seconds(30);
/// Events per push request.
inline constexpr std::size_t kEventsPerBatch = 200;
/// Context handles, artifacts or global-state entries per push request.
inline constexpr std::size_t kRecordsPerBatch = 64;
/// The artifacts a pass considers: the most recently updated ones.
inline constexpr std::uint64_t kArtifactsListed = 200;

/// When the loop starts its passes: on a fixed schedule of ticks every
/// `interval` from the start (the first one at once; ticks that fell due
/// while a pass or a back-off ran come one after another without pause),
/// except after failed passes, when it waits `interval` times the number
/// of failures in a row (at most 4) from the end of the failed pass. A
/// back-off uses up no tick. A plain value.
class SyncSchedule {
 public:
  SyncSchedule(task::Clock::time_point start, std::chrono::nanoseconds interval)
      : start_(start), interval_(interval) {}

  /// When the next pass starts, given that the last one ended at `now`;
  /// takes the tick it waits for.
  task::Clock::time_point next_pass(task::Clock::time_point now);
  /// Records a successful pass: the loop returns to its ticks.
  void passed() { failures_ = 0; }
  /// Records a failed pass; returns the failures in a row, this one included.
  std::uint32_t failed();
  std::uint32_t failures() const { return failures_; }

 private:
  task::Clock::time_point start_;
  std::chrono::nanoseconds interval_;
  std::uint64_t next_tick_ = 0;
  std::uint32_t failures_ = 0;
};

class SessionSync {
 public:
  /// `client` must not be null. `state` is absent when the state database
  /// could not be opened: the artifact and global-state steps then do
  /// nothing.
  SessionSync(std::shared_ptr<const client::OpenAiClient> client, std::filesystem::path sessions_dir,
              std::optional<state::LocalState> state, std::chrono::nanoseconds interval = kSyncInterval);

  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }

  /// The loop: passes on the schedule of `SyncSchedule`, a failed pass
  /// logged as "session sync reconciliation failed". Returns only once
  /// `stop` is requested (a request in flight is abandoned).
  void run(std::stop_token stop) const;

  /// One pass. Sessions whose registration failed at their creation are
  /// registered first (a warning in the log), then take part like the
  /// others. Throws only when the sessions cannot be listed ("read {dir}"
  /// or the system error); every later failure is logged and the pass goes
  /// on. A stop request ends it early without logging.
  void reconcile_all(std::stop_token stop = {}) const;

  /// The event step for one listed session: under the session's sync lock
  /// of `store`, loads it and pushes the events after its listed
  /// "remote_sync_seq" in batches, storing after each the service's count
  /// (never more than the events this step has accounted for). Throws the
  /// load's, the push's or the metadata write's error.
  void reconcile_session(const session::SessionStore& store, const session::SessionMetadata& session,
                         std::stop_token stop = {}) const;

  /// Pushes the context handles of each listed session with a remote id
  /// whose handle generation differs from its marker. The first failure
  /// ends the step (later sessions wait for the next pass).
  void reconcile_context_handles(const std::vector<session::SessionMetadata>& sessions,
                                 std::stop_token stop = {}) const;
  /// Pushes the newest artifacts to each listed session with a remote id
  /// whose marker differs from their generation. The first failure ends the
  /// step.
  void reconcile_artifacts(const std::vector<session::SessionMetadata>& sessions,
                           std::stop_token stop = {}) const;
  /// Pushes the memory entries and the newest artifacts as the global state
  /// when their count differs from the marker (a count of 0 always goes).
  void reconcile_global_state(std::stop_token stop = {}) const;

 private:
  std::shared_ptr<const client::OpenAiClient> client_;
  std::filesystem::path sessions_dir_;
  std::optional<state::LocalState> state_;
  std::chrono::nanoseconds interval_;
};

/// Runs `sync`'s loop on a task of its own. Dropping the handle stops the
/// loop (abandoning any request in flight) and waits for it to end.
task::JoinHandle<void> spawn_session_sync(SessionSync sync);

/// Opens the state database for a synchroniser; may throw.
using OpenState = std::function<state::LocalState()>;

/// As above, with the state database opened by `open_state` on the task
/// itself, so that the caller's start-up does not wait for it; when it
/// throws, the synchroniser runs without one.
task::JoinHandle<void> spawn_session_sync(std::shared_ptr<const client::OpenAiClient> client,
                                          std::filesystem::path sessions_dir, OpenState open_state,
                                          std::chrono::nanoseconds interval = kSyncInterval);

}  // namespace kelvane::sync
