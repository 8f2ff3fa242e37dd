/*
 * Keeps a table of routes, one per pattern shape, each with its handlers by method, and dispatches
 * requests through it. Router::add cuts a pattern with split_path, and Router::route cuts the
 * request path with the same function, so both count segments alike. A request passes through
 * decode_segments, then best_match, then a method lookup on the winning route alone. Path
 * parameters are stored just before the handler runs.
 */
#include "http_server/router.hpp"

#include <optional>

#include "error/error.hpp"
#include "text/unicode.hpp"

namespace kelvane::http_server {
namespace {

// The path must not be empty, as its first byte is dropped unseen; both callers check for the
// leading '/'. Empty pieces are kept: "/" gives one empty piece and "/a/" gives "a" and "", so a
// trailing slash makes a different path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  path.remove_prefix(1);  // the leading '/'
  while (true) {
    std::size_t slash = path.find('/');
    pieces.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

/// The decoded segments of `path`, or the reason it is refused.
std::optional<std::string> decode_segments(std::string_view path, std::vector<std::string>& out) {
  if (path.empty() || path.front() != '/') return "invalid request target";
  for (std::string_view raw : split_path(path)) {
    std::string segment;
    if (!percent_decode(raw, false, segment)) return "invalid percent-encoding in path";
    // The raw segment was cut at each '/', so one found here can only come from an escape such as
    // "%2F".
    if (segment.find('/') != std::string::npos) return "encoded '/' in a path segment";
    if (segment.find('\0') != std::string::npos) return "NUL byte in a path segment";
    if (!text::is_valid_utf8(segment)) return "path segment is not valid UTF-8";
    out.push_back(std::move(segment));
  }
  return std::nullopt;
}

/// Whether `a` is the more specific of two patterns that both match one path:
/// a literal at the first position where the two differ in kind.
template <class Segments>
bool more_specific(const Segments& a, const Segments& b) {
  // Position decides, not the number of literals: for "/a/b", "/a/{x}" beats "/{y}/b" at index 0.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].is_param != b[i].is_param) return !a[i].is_param;
  }
  return false;
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/')
    throw Error("route pattern must begin with '/': " + std::string(pattern));
  std::vector<Segment> segments;
  for (std::string_view piece : split_path(pattern)) {
    Segment seg;
    if (!piece.empty() && piece.front() == '{') {
      // The shortest valid form is "{x}", three bytes; "{}" has no name and is refused.
      if (piece.size() < 3 || piece.back() != '}')
        throw Error("malformed route parameter: " + std::string(pattern));
      seg.is_param = true;
      seg.text = std::string(piece.substr(1, piece.size() - 2));
    } else {
      seg.text = std::string(piece);
    }
    segments.push_back(std::move(seg));
  }
  // Parameter names are left out of the comparison, so "/runs/{id}" and "/runs/{run}" have one
  // shape and meet in the name check below.
  auto same_shape = [&](const Route& r) {
    if (r.segments.size() != segments.size()) return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (r.segments[i].is_param != segments[i].is_param) return false;
      if (!segments[i].is_param && r.segments[i].text != segments[i].text) return false;
    }
    return true;
  };
  Route* route = nullptr;
  for (auto& r : routes_) {
    if (same_shape(r)) route = &r;
  }
  if (route == nullptr) {
    routes_.push_back(Route{std::move(segments), {}});
    // Taken after the push_back, which may move the routes; nothing below grows routes_, so the
    // pointer holds.
    route = &routes_.back();
  } else {
    // Literals are already known to be equal here, so a difference can only be in a parameter
    // name.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (route->segments[i].text != segments[i].text) {
        throw Error("route parameter named differently for another method: " + std::string(pattern));
      }
    }
  }
  // Checked before the handler is stored, so a refused duplicate leaves the table as it was.
  for (const auto& [m, h] : route->handlers) {
    if (m == method) throw Error("route registered twice: " + method + " " + std::string(pattern));
  }
  route->handlers.emplace_back(std::move(method), std::move(handler));
}

// The result points into routes_, so adding a route may invalidate it.
const Router::Route* Router::best_match(const std::vector<std::string>& segments) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      // A parameter needs at least one byte: "/skills/" does not match "/skills/{id}".
      matches = r.segments[i].is_param ? !segments[i].empty() : r.segments[i].text == segments[i];
    }
    // Two matching routes always differ in kind somewhere, since add merges equal shapes;
    // registration order therefore does not affect the winner.
    if (matches && (best == nullptr || more_specific(r.segments, best->segments))) best = &r;
  }
  return best;
}

Response Router::route(Request& request) const {
  std::vector<std::string> segments;
  if (auto refusal = decode_segments(request.raw_path(), segments)) return Response::text(400, *refusal);
  // The method plays no part in this choice: if the best route lacks it, the answer is 405 even
  // when a less specific pattern has it.
  const Route* route = best_match(segments);
  if (route == nullptr) return Response::empty(404);

  auto find = [&](std::string_view method) -> const Handler* {
    for (const auto& [m, h] : route->handlers) {
      if (m == method) return &h;
    }
    return nullptr;
  };
  const Handler* handler = find(request.method);
  // A handler registered for HEAD itself comes first; GET is the fallback.
  if (handler == nullptr && request.method == "HEAD") handler = find("GET");
  if (handler == nullptr) {
    std::string allow;
    bool has_head = find("HEAD") != nullptr;
    for (const auto& [m, h] : route->handlers) {
      if (!allow.empty()) allow += ',';
      allow += m;
      // HEAD is listed beside GET unless it has its own entry, so it appears once: GET and POST
      // give "GET,HEAD,POST".
      if (m == "GET" && !has_head) allow += ",HEAD";
    }
    Response r = Response::empty(405);
    r.headers.add("allow", std::move(allow));
    return r;
  }

  // Old parameters go first, as path_param returns the first match. Indexes line up because
  // best_match requires equal segment counts.
  request.path_params.clear();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (route->segments[i].is_param)
      request.path_params.emplace_back(route->segments[i].text, std::move(segments[i]));
  }
  return (*handler)(request);
}

}  // namespace kelvane::http_server
