#pragma once
// The daemon's route table. Each group of handlers registers its own routes
// through one function; `build_router` calls them all, so the whole table is
// the list in routes.cpp.

#include <string>
#include <string_view>

#include "daemon/daemon_state.hpp"
#include "daemon/server/handler_frame.hpp"
#include "http_server/router.hpp"
#include "http_server/server.hpp"

namespace kelvane::daemon {

/// A handler of the daemon: the shared, never-changing state and the request.
/// May throw `InputRefused` while taking its inputs.
using DaemonHandler = Response (*)(const DaemonState& state, Request& request);

/// Registers `handler` for `method` on `pattern`. The route holds a
/// reference-counted copy of `state`; an `InputRefused` out of the handler is
/// answered with its own plain-text refusal, and any other exception with a
/// 500 {"error": ...} of its outermost message.
void add_route(http_server::Router& router, const DaemonState& state, std::string method,
               std::string_view pattern, DaemonHandler handler);

// One registration function per group of routes.
void register_health_routes(http_server::Router& router, const DaemonState& state);
void register_chat_routes(http_server::Router& router, const DaemonState& state);
void register_session_routes(http_server::Router& router, const DaemonState& state);
void register_run_routes(http_server::Router& router, const DaemonState& state);
void register_job_routes(http_server::Router& router, const DaemonState& state);
void register_agentic_routes(http_server::Router& router, const DaemonState& state);
void register_memory_routes(http_server::Router& router, const DaemonState& state);
void register_skill_routes(http_server::Router& router, const DaemonState& state);

/// Every route of the daemon.
http_server::Router build_router(const DaemonState& state);

/// Server settings of the daemon at `address`:`port`, the CORS layer built
/// from the state's allowed origins around every route.
http_server::ServerOptions daemon_server_options(const DaemonState& state, std::string address,
                                                 std::uint16_t port);

}  // namespace kelvane::daemon
