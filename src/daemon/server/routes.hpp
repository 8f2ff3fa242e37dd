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

namespace detail {
struct FramedRoute;
}  // namespace detail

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
  // Out of line, so that a unit registering routes makes no `std::function`
  // of its own.
  void add_framed(std::string method, std::string_view pattern, detail::FramedRoute route);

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

/// A callable lent for the length of one call: nothing to copy or free.
template <class R>
struct Lent {
  R (*call)(void*);
  void* target;
  R operator()() const { return call(target); }
};

template <class R, class F>
Lent<R> lend(F& f) {
  return {[](void* target) -> R { return (*static_cast<F*>(target))(); }, &f};
}

/// The frame of `RouteTable::add` around one request: `take_inputs` reads
/// the request, `run` is the handler's own step.
Response framed_answer(const DaemonState& state, Request& request, Access access, FailsWith failure,
                       Lent<void> take_inputs, Lent<Response> run);

/// What the table keeps of one route. `handler` is the handler's pointer,
/// its own type restored by `answer`, which is made for that type.
struct FramedRoute {
  std::shared_ptr<const DaemonState> state;
  Access access;
  FailsWith failure;
  void (*handler)();
  Response (*answer)(const FramedRoute& route, Request& request);
};

template <class... Inputs>
Response answer_route(const FramedRoute& route, Request& request) {
  using Taken = std::tuple<std::remove_cvref_t<Inputs>...>;
  const auto handler = reinterpret_cast<Response (*)(const DaemonState&, Inputs...)>(route.handler);
  const DaemonState& state = *route.state;
  std::optional<Taken> inputs;
  // A braced list is read left to right: the inputs are taken, and refused,
  // in the order of the parameters.
  auto take = [&] { inputs = Taken{std::remove_cvref_t<Inputs>::take(request)...}; };
  auto run = [&] {
    return std::apply([&](const auto&... taken) { return handler(state, taken...); }, *inputs);
  };
  return framed_answer(state, request, route.access, route.failure, lend<void>(take), lend<Response>(run));
}

}  // namespace detail

template <class... Inputs>
void RouteTable::add(Access access, std::string method, std::string_view pattern,
                     Response (*handler)(const DaemonState&, Inputs...), FailsWith failure) {
  add_framed(std::move(method), pattern,
             detail::FramedRoute{state_, access, failure, reinterpret_cast<void (*)()>(handler),
                                 &detail::answer_route<Inputs...>});
}

}  // namespace kelvane::daemon
