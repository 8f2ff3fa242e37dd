#pragma once
// The daemon served in the test process on 127.0.0.1 and a port the system
// chose, over a temporary home whose paths the built binary would use too.
// Requests go through the program's own HTTP client, so tests see exactly
// what a local client sees.
//
//   TestDaemon daemon;
//   auto r = daemon.get("/v1/models");                 // with the bearer token
//   auto r = daemon.request("GET", "/v1/models", {});  // headers exactly as given
//   EXPECT_EQ(r.status, 200);

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon_state.hpp"
#include "http/headers.hpp"
#include "http/http_client.hpp"
#include "support/kelvane_home.hpp"
#include "task/task.hpp"

namespace kelvane::http_server {
class Server;
}

namespace kelvane::testing {

struct TestDaemonOptions {
  std::string token = "kv-test-token-0123456789";
  /// Extra allowed origins, as the configuration and options give them.
  std::vector<std::string> extra_origins{};
  /// Start the run worker beside the server.
  bool run_worker = false;
};

class TestDaemon {
 public:
  explicit TestDaemon(TestDaemonOptions options = {});
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  const KelvaneHome& home() const { return home_; }
  const daemon::DaemonState& state() const { return state_; }
  const std::string& token() const { return *state_.token; }
  /// "Bearer <token>".
  std::string bearer() const { return "Bearer " + token(); }
  std::uint16_t port() const;
  /// "http://127.0.0.1:<port>" followed by `target`, which is sent as given.
  std::string url(std::string_view target) const;

  /// `method` on `target` with exactly `headers` and `body`.
  http::Response request(std::string method, std::string_view target, http::Headers headers,
                         std::string body = {}) const;
  /// GET with the bearer token.
  http::Response get(std::string_view target) const;
  /// `method` with the bearer token and `body` as "application/json".
  http::Response send_json(std::string method, std::string_view target, const nlohmann::json& body) const;
  /// `method` with the bearer token and no body.
  http::Response send(std::string method, std::string_view target) const;

 private:
  KelvaneHome home_;
  daemon::DaemonState state_;
  std::unique_ptr<http_server::Server> server_;
  task::JoinHandle<void> run_worker_;
  http::Client client_;
};

/// The body of `response` parsed as JSON; fails the test when it is not.
nlohmann::json json_of(const http::Response& response);

}  // namespace kelvane::testing
