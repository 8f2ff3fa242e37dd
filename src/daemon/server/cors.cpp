/*
 * Decides which browser origins may read the daemon's answers and adds the matching CORS headers.
 * The allowed list is built once from built-in entries and extra ones; the two hooks set on the
 * server options then answer OPTIONS requests and check each Origin header against that shared
 * list.
 */
#include "daemon/server/cors.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "text/unicode.hpp"

namespace kelvane::daemon {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackPrefixes = {
    "http://localhost:", "http://127.0.0.1:", "http://[::1]:"};

std::string_view normalise_origin(std::string_view value) {
  value = text::trim(value);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return value;
}

// An optional single '+', then decimal digits whose value fits 16 bits.
bool is_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after every digit, so a long string cannot overflow the value: 65535 passes, 65536
    // does not.
    if (value > 65535) return false;
  }
  return true;
}

bool matches_entry(std::string_view entry, std::string_view origin) {
  for (std::string_view prefix : kLoopbackPrefixes) {
    if (entry.size() == prefix.size() + 1 && entry.starts_with(prefix) && entry.back() == '*') {
      return origin.size() > prefix.size() && origin.starts_with(prefix) &&
             is_port(origin.substr(prefix.size()));
    }
  }
  return entry == origin;
}

bool is_header_bytes(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

}  // namespace

std::vector<std::string> daemon_allowed_origins(const std::vector<std::string>& extra) {
  std::vector<std::string> origins{std::string(kWebAppOrigin)};
  for (std::string_view prefix : kLoopbackPrefixes) origins.push_back(std::string(prefix) + "*");
  for (const std::string& value : extra) {
    const std::string_view origin = normalise_origin(value);
    if (origin.empty() || std::find(origins.begin(), origins.end(), origin) != origins.end()) continue;
    origins.emplace_back(origin);
  }
  return origins;
}

bool origin_allowed(const std::vector<std::string>& origins, std::string_view origin) {
  // Tests the raw value before trimming, because the caller echoes that raw value, not the
  // normalised one, into a response header.
  if (!is_header_bytes(origin)) return false;
  const std::string_view normal = normalise_origin(origin);
  return std::any_of(origins.begin(), origins.end(),
                     [&](const std::string& entry) { return matches_entry(entry, normal); });
}

void install_cors_layer(http_server::ServerOptions& options,
                        std::shared_ptr<const std::vector<std::string>> origins) {
  options.before_routing = [](const http_server::Request& request) -> std::optional<http_server::Response> {
    // An empty result lets the request go on to routing.
    if (request.method != "OPTIONS") return std::nullopt;
    http_server::Response preflight = http_server::Response::empty(200);
    preflight.headers.add("access-control-allow-methods", "GET,POST,PATCH,DELETE");
    preflight.headers.add("access-control-allow-headers", "authorization,content-type");
    return preflight;
  };
  // The hook shares ownership of the list, keeping it alive as long as the hook exists.
  options.after_routing = [origins = std::move(origins)](const http_server::Request& request,
                                                         http_server::Response& response) {
    if (const auto origin = request.headers.find("origin"); origin && origin_allowed(*origins, *origin)) {
      response.headers.add("access-control-allow-origin", std::string(*origin));
    }
    // Added even when the origin is refused, since a cache must not reuse one origin's answer for
    // another.
    response.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
  };
}

}  // namespace kelvane::daemon
