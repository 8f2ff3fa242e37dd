#pragma once
// The daemon's background sync with the hosted service: one synchroniser
// (sync/session_sync.hpp) started at start-up, for the life of the daemon.

#include "config/app_paths.hpp"
#include "task/task.hpp"

namespace kelvane::daemon {

/// Starts the session synchroniser over the sessions directory of `paths`
/// with the settings of config.toml alone. When the file cannot be read or
/// resolved, or no client can be built from it (no API key, for one), no
/// synchroniser starts and nothing is logged: the handle is then empty. The
/// state database is opened on its per-user path; when that fails the sync
/// runs without it. Dropping the handle stops the sync and waits for it.
task::JoinHandle<void> spawn_sync_reconciler(const config::AppPaths& paths);

}  // namespace kelvane::daemon
