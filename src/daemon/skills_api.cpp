#include "daemon/routes.hpp"

namespace kelvane::daemon {

// Placeholder for the routes of skills and skill suggestions.
void register_skill_routes(http_server::Router& router, const DaemonState& state) {
  (void)router;
  (void)state;
}

}  // namespace kelvane::daemon
