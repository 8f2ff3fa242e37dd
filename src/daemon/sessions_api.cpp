#include "daemon/routes.hpp"

namespace kelvane::daemon {

// Placeholder for the routes of sessions and session search.
void register_session_routes(http_server::Router& router, const DaemonState& state) {
  (void)router;
  (void)state;
}

}  // namespace kelvane::daemon
