#include "daemon/server/routes.hpp"

#include <memory>
#include <utility>

#include "daemon/server/cors.hpp"

namespace kelvane::daemon {

RouteTable::RouteTable(http_server::Router& router, const DaemonState& state)
    : router_(router), state_(std::make_shared<const DaemonState>(state)) {}

void RouteTable::add_framed(std::string method, std::string_view pattern, detail::FramedRoute route) {
  router_.add(std::move(method), pattern,
              [route = std::move(route)](Request& request) { return route.answer(route, request); });
}

namespace detail {

Response framed_answer(const DaemonState& state, Request& request, Access access, FailsWith failure,
                       Lent<void> take_inputs, Lent<Response> run) {
  try {
    take_inputs();
    if (access == Access::Token) {
      if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
    }
    try {
      return run();
    } catch (const StepFailed& failed) {
      return failed.response();
    } catch (const std::exception& e) {
      return error_response(failure.status, e);
    }
  } catch (const InputRefused& refused) {
    return refused.response();
  } catch (const std::exception& e) {
    return error_response(500, e);
  }
}

}  // namespace detail

http_server::Router build_router(const DaemonState& state) {
  http_server::Router router;
  RouteTable routes(router, state);
  register_health_routes(routes);
  register_chat_routes(routes);
  register_session_routes(routes);
  register_run_routes(routes);
  register_job_routes(routes);
  register_agentic_routes(routes);
  register_memory_routes(routes);
  register_skill_routes(routes);
  return router;
}

bool is_open_request(const Request& request) {
  return (request.method == "GET" || request.method == "HEAD") && request.raw_path() == kHealthPath;
}

http_server::ServerOptions daemon_server_options(const DaemonState& state, std::string address,
                                                 std::uint16_t port) {
  http_server::ServerOptions options;
  options.address = std::move(address);
  options.port = port;
  // The token is checked from the head, before a byte of the body is read
  // or parsed: a client without it gets 401 on every route and costs
  // nothing for the body it sends. Only the open routes and a CORS
  // preflight (answered before routing) go on without it.
  options.before_body = [state = std::make_shared<const DaemonState>(state)](
                            const Request& request) -> std::optional<Response> {
    if (request.method == "OPTIONS" || is_open_request(request)) return std::nullopt;
    return auth_failed(*state, request.headers);
  };
  // Handlers block on the database; event streams hold no thread.
  options.threads = 8;
  // Prompts and memory entries are small; anything near this is a mistake.
  options.max_body_bytes = 4u << 20;
  install_cors_layer(options, state.allowed_origins);
  return options;
}

}  // namespace kelvane::daemon
