#include "daemon/server/routes.hpp"

#include <memory>
#include <utility>

#include "daemon/server/cors.hpp"

namespace kelvane::daemon {

void add_route(http_server::Router& router, const DaemonState& state, std::string method,
               std::string_view pattern, DaemonHandler handler) {
  auto shared = std::make_shared<const DaemonState>(state);
  router.add(std::move(method), pattern, [shared, handler](Request& request) -> Response {
    try {
      return handler(*shared, request);
    } catch (const InputRefused& refused) {
      return refused.response();
    } catch (const std::exception& e) {
      return error_response(500, e);
    }
  });
}

http_server::Router build_router(const DaemonState& state) {
  http_server::Router router;
  register_health_routes(router, state);
  register_chat_routes(router, state);
  register_session_routes(router, state);
  register_run_routes(router, state);
  register_job_routes(router, state);
  register_agentic_routes(router, state);
  register_memory_routes(router, state);
  register_skill_routes(router, state);
  return router;
}

http_server::ServerOptions daemon_server_options(const DaemonState& state, std::string address,
                                                 std::uint16_t port) {
  http_server::ServerOptions options;
  options.address = std::move(address);
  options.port = port;
  // Handlers block on the database; event streams hold no thread.
  options.threads = 8;
  // Prompts and memory entries are small; anything near this is a mistake.
  options.max_body_bytes = 4u << 20;
  install_cors_layer(options, state.allowed_origins);
  return options;
}

}  // namespace kelvane::daemon
