#pragma once
// Routing on the raw request target. The path is split at '/' first and each
// segment is percent-decoded on its own, so an encoded "/" can never move a
// request to another route. A pattern is a path whose segments are literals
// or "{name}" (one non-empty segment); where several patterns match, the one
// with a literal at the first position where they differ wins, so
// "/skills/suggestions" beats "/skills/{id}".
//
// Answers of the router itself: 404 with an empty body for a path no pattern
// matches; 405 with an "allow" header when the path matches but the method
// does not; 400 (plain text) for a target whose path cannot be decoded, or
// whose segment decodes to a '/', a NUL byte or text that is not UTF-8.
// HEAD is served by the GET handler; the server leaves the body out.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/request.hpp"
#include "http_server/response.hpp"

namespace kelvane::http_server {

/// Runs on a server thread; may block. An exception out of it becomes a 500.
using Handler = std::function<Response(Request&)>;

class Router {
 public:
  /// Registers `handler` for `method` on `pattern` ("/api/runs/{id}/events").
  /// Throws an `Error` for a pattern that does not begin with '/', an empty
  /// or malformed "{}" segment, or a method already registered there.
  void add(std::string method, std::string_view pattern, Handler handler);

  /// Answers `request`, filling in its path parameters for the handler.
  Response route(Request& request) const;

 private:
  struct Segment {
    bool is_param = false;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, Handler>> handlers;  // by method, in registration order
  };
  const Route* best_match(const std::vector<std::string>& segments) const;

  std::vector<Route> routes_;
};

}  // namespace kelvane::http_server
