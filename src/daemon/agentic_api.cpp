#include "daemon/routes.hpp"

namespace kelvane::daemon {

// Placeholder for the routes of agentic artifacts and merges.
void register_agentic_routes(http_server::Router& router, const DaemonState& state) {
  (void)router;
  (void)state;
}

}  // namespace kelvane::daemon
