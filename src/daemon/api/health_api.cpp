#include <algorithm>

#include "daemon/server/routes.hpp"
#include "log/best_effort.hpp"
#include "state/run_store.hpp"
#include "time/timestamp.hpp"

namespace kelvane::daemon {
namespace {

Response health(const DaemonState& state) {
  // Two separate reads, each on its own connection: the first says whether
  // the database answers at all, the second counts the runs at work.
  // Only statuses are read, from the status index, never the runs' prompts
  // and outputs, so an answer costs the same however many runs are stored.
  bool connected = false;
  try {
    state.state.runs().newest_run_statuses(1);
    connected = true;
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::daemon", "check the database");
  }
  std::uint64_t active = 0;
  try {
    const auto statuses = state.state.runs().newest_run_statuses(100);
    active = static_cast<std::uint64_t>(std::count(statuses.begin(), statuses.end(), "running"));
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::daemon", "count active runs");
  }
  return value_answer(json::Object{{"active_runs", active},
                                   {"database_connected", connected},
                                   {"ok", connected},
                                   {"service", std::string("kelvane-daemon")},
                                   {"time", time::format_rfc3339(time::now_utc())}});
}

Response models(const DaemonState&) {
  json::Object model{{"id", std::string("kelvane-daemon")},
                     {"object", std::string("model")},
                     {"owned_by", std::string("local")}};
  return value_answer(
      json::Object{{"data", json::Array{json::Value(std::move(model))}}, {"object", std::string("list")}});
}

}  // namespace

void register_health_routes(RouteTable& routes) {
  routes.add(Access::Open, "GET", kHealthPath, health);
  routes.add(Access::Token, "GET", "/v1/models", models);
}

}  // namespace kelvane::daemon
