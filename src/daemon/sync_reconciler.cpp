#include "daemon/sync_reconciler.hpp"

#include "app/commands/local_state.hpp"
#include "log/log.hpp"

namespace kelvane::daemon {

void spawn_sync_reconciler(const config::AppPaths& paths) {
  if (!app::sync_client_from_paths(paths)) return;
  log::write(log::Level::Debug, "kelvane::sync",
             "session sync reconciliation is not available in this build");
}

}  // namespace kelvane::daemon
