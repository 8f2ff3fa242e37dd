#include "daemon/run_worker.hpp"

namespace kelvane::daemon {

// Placeholder: claims nothing yet.
task::JoinHandle<void> spawn_run_worker(DaemonState state) {
  return task::spawn([state = std::move(state)](std::stop_token) {});
}

}  // namespace kelvane::daemon
