#include "daemon/routes.hpp"

namespace kelvane::daemon {

// Placeholder for the routes of jobs.
void register_job_routes(http_server::Router& router, const DaemonState& state) {
  (void)router;
  (void)state;
}

}  // namespace kelvane::daemon
