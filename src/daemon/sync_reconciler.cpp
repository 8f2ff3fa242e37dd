#include "daemon/sync_reconciler.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "app/commands/local_state.hpp"
#include "sync/session_sync.hpp"

namespace kelvane::daemon {

task::JoinHandle<void> spawn_sync_reconciler(const config::AppPaths& paths) {
  auto client = app::sync_client_from_paths(paths);
  if (!client) return {};
  std::optional<state::LocalState> state;
  try {
    state.emplace(app::local_state(paths));
  } catch (const std::exception&) {
    // The sync goes on without artifacts and global state.
  }
  return sync::spawn_session_sync(sync::SessionSync(std::move(client), paths.sessions_dir, std::move(state)));
}

}  // namespace kelvane::daemon
