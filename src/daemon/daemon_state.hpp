#pragma once
// The one record every handler of the daemon and its run worker share. It is
// built once at start-up and never changes afterwards, so handlers may read
// it from any thread without a lock; the token and the origin list are held
// by reference count, so a copy costs the two paths records and two counts.

#include <memory>
#include <string>
#include <vector>

#include "config/app_paths.hpp"
#include "state/local_state.hpp"

namespace kelvane::daemon {

struct DaemonState {
  /// The state database; its copies share one pool of connections.
  state::LocalState state;
  /// The user's locations: the sessions and skills directories for handlers.
  config::AppPaths paths;
  /// The bearer token every request but the health check must present.
  std::shared_ptr<const std::string> token;
  /// The browser origins allowed to read answers; only the CORS layer reads it.
  std::shared_ptr<const std::vector<std::string>> allowed_origins;
};

}  // namespace kelvane::daemon
