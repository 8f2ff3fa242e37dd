/*
 * Starts the session sync from the configured paths, or hands back an empty handle when there is
 * no client.
 */
#include "daemon/sync_reconciler.hpp"

#include <utility>

#include "app/support/local_state.hpp"
#include "config/app_paths.hpp"
#include "state/local_state.hpp"
#include "sync/session_sync.hpp"

namespace kelvane::daemon {

task::JoinHandle<void> spawn_sync_reconciler(const config::AppPaths& paths) {
  auto client = app::sync_client_from_paths(paths);
  if (!client) return {};
  // The callback holds its own copy of paths because it can outlive this call.
  return sync::spawn_session_sync(std::move(client), paths.sessions_dir,
                                  [paths] { return app::local_state(paths); });
}

}  // namespace kelvane::daemon
