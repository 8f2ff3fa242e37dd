#pragma once
// The daemon's route table. Each group of handlers registers its own routes
// through one function; `build_router` calls them all, so the whole table is
// the list in routes.cpp. The table frames every handler (handler_frame.hpp):
// it takes the handler's inputs, checks the bearer token where the route
// asks for it, and turns an exception out of the handler into the route's
// {"error": ...} answer, so a handler does only its own step.
//
// A new route: a handler `Response f(const DaemonState&, inputs...)` in its
// group's file (daemon/api/, runs/ or chat/), registered in that group's
// `register_*_routes`:
//
//   routes.add(Access::Token, "POST", "/api/things/{id}/apply", apply_thing, FailsWith{400});
//
// Inputs are taken in parameter order: `PathId` (the `{id}` segment),
// `JsonBody<T>` (a record with `json_name` and `json_fields()`), or a type
// with a static `take(const Request&)` reading a `QueryInput`. An exception
// out of the handler answers `{"error": ...}` with the `FailsWith` status
// (`StepFailed` or `failing_with` for another); answer with `value_answer`. A
// new group declares its `register_*_routes` here and is called in
// `build_router`. Tests: tests/daemon/<group>/ with `TestDaemon`
// (tests/support/test_daemon.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "daemon/daemon_state.hpp"
#include "daemon/server/handler_frame.hpp"
#include "http_server/router.hpp"
#include "http_server/server.hpp"

namespace kelvane::daemon {

/// Whether a route answers only requests that present the bearer token.
enum class Access { Open, Token };

/// The one route open to requests without the token.
inline constexpr std::string_view kHealthPath = "/health";

/// Whether `request` is for an open route (`kHealthPath`, by GET or HEAD):
/// every other request must present the token in its head, which the
/// server checks before reading its body.
bool is_open_request(const Request& request);

/// The status of the {"error": ...} answer when a route's handler throws.
struct FailsWith {
  int status = 500;
};

/// Where the routes of the daemon are registered, all of them sharing one
/// copy of the state.
class RouteTable {
 public:
  RouteTable(http_server::Router& router, const DaemonState& state);

  /// Registers `handler` for `method` on `pattern`. A request is answered
  /// thus: the handler's inputs are taken in the order of its parameters (a
  /// refusal answered with its own plain text); then, when `access` is
  /// `Token`, the bearer token is checked (401 when it fails); then the
  /// handler runs, and an exception out of it is answered {"error": its
  /// outermost message} with `failure`'s status (a `StepFailed` with its
  /// own). Any other exception is answered with 500.
  template <class... Inputs>
  void add(Access access, std::string method, std::string_view pattern,
           Response (*handler)(const DaemonState&, Inputs...), FailsWith failure = {});

 private:
  http_server::Router& router_;
  std::shared_ptr<const DaemonState> state_;
};

// One registration function per group of routes.
void register_health_routes(RouteTable& routes);
void register_chat_routes(RouteTable& routes);
void register_session_routes(RouteTable& routes);
void register_run_routes(RouteTable& routes);
void register_job_routes(RouteTable& routes);
void register_agentic_routes(RouteTable& routes);
void register_memory_routes(RouteTable& routes);
void register_skill_routes(RouteTable& routes);

/// Every route of the daemon.
http_server::Router build_router(const DaemonState& state);

/// Server settings of the daemon at `address`:`port`, the CORS layer built
/// from the state's allowed origins around every route.
http_server::ServerOptions daemon_server_options(const DaemonState& state, std::string address,
                                                 std::uint16_t port);

// --- Implementation ---

namespace detail {
/// The frame of `RouteTable::add` around one request: `take_inputs` reads
/// the request, `run` is the handler's own step.
Response framed_answer(const DaemonState& state, Request& request, Access access, FailsWith failure,
                       const std::function<void()>& take_inputs, const std::function<Response()>& run);
}  // namespace detail

template <class... Inputs>
void RouteTable::add(Access access, std::string method, std::string_view pattern,
                     Response (*handler)(const DaemonState&, Inputs...), FailsWith failure) {
  using Taken = std::tuple<std::remove_cvref_t<Inputs>...>;
  router_.add(std::move(method), pattern, [state = state_, access, failure, handler](Request& request) {
    std::optional<Taken> inputs;
    return detail::framed_answer(
        *state, request, access, failure,
        // A braced list is read left to right: the inputs are taken, and
        // refused, in the order of the parameters.
        [&] { inputs = Taken{std::remove_cvref_t<Inputs>::take(request)...}; },
        [&] { return std::apply([&](const auto&... taken) { return handler(*state, taken...); }, *inputs); });
  });
}

}  // namespace kelvane::daemon
