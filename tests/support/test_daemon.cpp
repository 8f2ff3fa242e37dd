/*
 * Builds the daemon's state over a temporary home, serves its router inside the test process and
 * sends it HTTP requests. get, send_json and send add their headers and go through request, which
 * completes the URL and bounds the wait.
 */
#include "support/test_daemon.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/runs/run_worker.hpp"
#include "daemon/server/cors.hpp"
#include "daemon/server/routes.hpp"
#include "http_server/server.hpp"

namespace kelvane::testing {

// Every wait on the daemon is bounded so that a fault hangs no test run.
constexpr auto kDaemonAnswerLimit = std::chrono::seconds(20);

// `state_` is built from `home_`, which therefore has to be declared before it.
TestDaemon::TestDaemon(TestDaemonOptions options)
    : state_{.state = state::LocalState::open(home_.paths().state_db_path),
             .paths = home_.paths(),
             .token = std::make_shared<const std::string>(std::move(options.token)),
             .allowed_origins = std::make_shared<const std::vector<std::string>>(
                 daemon::daemon_allowed_origins(options.extra_origins))} {
  if (options.run_worker) run_worker_ = daemon::spawn_run_worker(state_);
  // Port 0 lets the system pick a free port; url() asks the server which one it got.
  server_ = std::make_unique<http_server::Server>(daemon::build_router(state_),
                                                  daemon::daemon_server_options(state_, "127.0.0.1", 0));
  server_->start();
}

TestDaemon::~TestDaemon() {
  // Left to themselves, members are destroyed in reverse order of declaration, the worker's handle
  // before the server. These two lines turn that round while `state_` and `home_` still exist.
  server_->stop();
  run_worker_ = {};
}

std::uint16_t TestDaemon::port() const { return server_->port(); }

std::string TestDaemon::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

http::Response TestDaemon::request(std::string method, std::string_view target, http::Headers headers,
                                   std::string body) const {
  http::Request req;
  req.method = std::move(method);
  req.url = url(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  return client_.send(std::move(req), kDaemonAnswerLimit);
}

http::Response TestDaemon::get(std::string_view target) const {
  return request("GET", target, {{"Authorization", bearer()}});
}

http::Response TestDaemon::send_json(std::string method, std::string_view target,
                                     const nlohmann::json& body) const {
  return request(std::move(method), target,
                 {{"Authorization", bearer()}, {"Content-Type", "application/json"}}, body.dump());
}

http::Response TestDaemon::send(std::string method, std::string_view target) const {
  return request(std::move(method), target, {{"Authorization", bearer()}});
}

nlohmann::json json_of(const http::Response& response) {
  nlohmann::json value = nlohmann::json::parse(response.body, nullptr, false);
  // EXPECT records the failure but does not stop the test, so the caller goes on with the
  // discarded value.
  EXPECT_FALSE(value.is_discarded()) << "not JSON: " << response.body;
  return value;
}

}  // namespace kelvane::testing
