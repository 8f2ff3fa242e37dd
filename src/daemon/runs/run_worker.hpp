#pragma once
// The background task that claims queued runs, oldest first, and executes
// them one at a time.

#include "daemon/daemon_state.hpp"
#include "task/task.hpp"

namespace kelvane::daemon {

/// Starts the worker on its own copy of `state`. It runs until its handle is
/// stopped (dropping the handle stops it and waits for it). Stopping it
/// stops the run in progress, its tools' processes included, and records
/// that run "failed" with "the daemon stopped before the run finished".
/// Each run it carries out is marked as this process's (see
/// run_ownership.hpp) until it is over.
task::JoinHandle<void> spawn_run_worker(DaemonState state);

}  // namespace kelvane::daemon
