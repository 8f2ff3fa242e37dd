#include "daemon/routes.hpp"

namespace kelvane::daemon {

// Placeholder for the routes of memory and memory suggestions.
void register_memory_routes(http_server::Router& router, const DaemonState& state) {
  (void)router;
  (void)state;
}

}  // namespace kelvane::daemon
