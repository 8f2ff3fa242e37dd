#pragma once
// The daemon's background sync with the hosted service. Remote sync is not
// part of this build: sessions a daemon run creates stay local, apart from
// the registration and final push each run makes itself.

#include "config/app_paths.hpp"

namespace kelvane::daemon {

/// When the configuration lets the daemon reach the hosted service (an API
/// key and a model), records in the log (debug, "kelvane::sync") that the
/// periodic reconciliation is not available in this build; otherwise does
/// nothing, as a daemon without them never syncs. Starts no task.
void spawn_sync_reconciler(const config::AppPaths& paths);

}  // namespace kelvane::daemon
