#include "daemon/routes.hpp"

namespace kelvane::daemon {

// Placeholder for the routes of runs, their events and the runs of a session.
void register_run_routes(http_server::Router& router, const DaemonState& state) {
  (void)router;
  (void)state;
}

}  // namespace kelvane::daemon
