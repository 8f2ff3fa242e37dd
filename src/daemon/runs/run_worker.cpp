#include "daemon/runs/run_worker.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/output.hpp"
#include "daemon/runs/run_events.hpp"
#include "daemon/runs/run_execution.hpp"
#include "daemon/runs/run_ownership.hpp"
#include "error/error.hpp"
#include "log/best_effort.hpp"
#include "state/run_store.hpp"
#include "task/wait.hpp"

namespace kelvane::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdlePoll = 750ms;
constexpr auto kQueueErrorPause = 2s;

/// Records a run that failed before its turn started: "failed" with the
/// failure's outermost message, its jobs "failed", and the failure event.
/// Each write is made whatever became of the one before; none is reported.
void record_failure_before_execution(const state::LocalState& state, const std::string& run_id,
                                     const std::string& failure) {
  try {
    state.runs().update_run_terminal(run_id, "failed", std::nullopt, failure);
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::daemon", "record run failed");
  }
  try {
    state.runs().update_job_for_run(run_id, "failed");
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::daemon", "record run jobs failed");
  }
  try {
    append_lifecycle_event(state.runs(), run_id, "failed", LifecycleDetail::Error, failure);
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::daemon", "record run failure event");
  }
}

/// The run was cut short because the daemon is stopping: unless it ended
/// all the same, it is recorded as failed for that reason.
void record_daemon_stopped(const state::LocalState& state, const std::string& run_id) {
  try {
    fail_stopped_run(state, run_id);
  } catch (const std::exception&) {
    // Left "running"; the next daemon to start records it.
    log::best_effort_failed("kelvane::daemon", "record stopped run");
  }
}

/// Claims and carries out runs until `stop` is stopped.
void run_worker(const DaemonState& daemon, std::stop_token stop) {
  const RunOwnership ownership(daemon.state);
  while (!stop.stop_requested()) {
    std::optional<OwnedRun> owned;
    try {
      owned = ownership.claim_next();
    } catch (const std::exception&) {
      app::write_stderr("kelvane daemon queue error: " + current_exception_as_error().full_text() + "\n");
      if (task::sleep_for(kQueueErrorPause, stop)) return;
      continue;
    }
    if (!owned) {
      if (task::sleep_for(kIdlePoll, stop)) return;
      continue;
    }
    const std::string run_id = owned->run.id;
    try {
      execute_run(daemon, std::move(owned->run), stop);
    } catch (const std::exception&) {
      if (!stop.stop_requested()) {
        const Error error = current_exception_as_error();
        app::write_stderr("kelvane daemon worker error: " + error.full_text() + "\n");
        if (const auto* before = error.find<DaemonRunError>()) {
          record_failure_before_execution(daemon.state, before->run_id, error.what());
        }
      }
    }
    if (stop.stop_requested()) record_daemon_stopped(daemon.state, run_id);
    owned->release();
  }
}

}  // namespace

task::JoinHandle<void> spawn_run_worker(DaemonState state) {
  return task::spawn(
      [state = std::move(state)](std::stop_token stop) { run_worker(state, std::move(stop)); });
}

}  // namespace kelvane::daemon
