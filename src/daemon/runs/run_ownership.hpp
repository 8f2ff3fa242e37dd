#pragma once
// Which daemon carries out which run, so that a run left "running" by a
// daemon that has ended can be told from one a live daemon is working on.
//
// Beside the state database, in "daemon-runs/", a daemon holds a lock
// (flock) on "<run id>.lock" for as long as it carries out that run; the
// kernel drops the lock when the daemon's process ends, however it ends.
// A run that is "running" while nobody holds its lock has been abandoned.
// Claiming a run and taking its lock happen under a shared lock on
// "claims.lock", and looking for abandoned runs under an exclusive one, so
// a run just claimed is never taken for abandoned before its lock is held.
//
// Several daemons may share one database: each sees only the others'
// abandoned runs, never the runs they are working on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/held_lock.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::daemon {

/// The error of a run whose daemon ended before the run did.
inline constexpr std::string_view kDaemonStoppedError = "the daemon stopped before the run finished";

/// A run this daemon claimed, and the lock that marks it as being worked on.
struct OwnedRun {
  state::RunRecord run;
  /// Absent when the lock could not be made; the run is carried out anyway.
  std::optional<fs::HeldLock> mark;

  /// Lets go of the mark once the run is over.
  void release() noexcept;
};

class RunOwnership {
 public:
  /// Over the state database `state` (its marks go in the directory beside it).
  explicit RunOwnership(state::LocalState state);

  /// Claims the oldest queued run (`state::RunStore::claim_next_run`) and
  /// marks it as this process's; nothing when no run is queued. Throws the
  /// claim's error, or "lock <path>" when the claims cannot be locked.
  std::optional<OwnedRun> claim_next() const;

  /// Fails every "running" run that no live process has marked, as
  /// `fail_stopped_run` does; returns their ids, oldest first. Throws when
  /// the runs cannot be listed or the claims cannot be locked.
  std::vector<std::string> fail_abandoned_runs() const;

  const std::filesystem::path& directory() const { return dir_; }

 private:
  std::filesystem::path mark_path(std::string_view run_id) const;
  std::filesystem::path claims_path() const { return dir_ / "claims.lock"; }

  state::LocalState state_;
  std::filesystem::path dir_;
};

/// Records a run that is still "running" as "failed" with the error "the
/// daemon stopped before the run finished", its jobs "failed" and the
/// lifecycle failure event; true when the run was still running. A run that
/// has ended meanwhile keeps its record. Throws when the run cannot be
/// written; the job and the event are written whatever became of the other.
bool fail_stopped_run(const state::LocalState& state, std::string_view run_id);

}  // namespace kelvane::daemon
