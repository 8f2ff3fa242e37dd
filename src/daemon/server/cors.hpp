#pragma once
// Which browser origins may read the daemon's answers, and the layer that
// says so on every answer. Preflights are answered before routing, so they
// need no token; the origin test admits the loopback hosts on any port.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/server.hpp"

namespace kelvane::daemon {

/// The hosted web app, always the first allowed origin.
inline constexpr std::string_view kWebAppOrigin = "https://app.kelvanet.com";

/// The built-in origins (the web app, then loopback on any port for
/// "localhost", "127.0.0.1" and "[::1]"), then each of `extra` trimmed, with
/// its trailing slashes removed, unless that leaves it empty or repeats an
/// entry.
std::vector<std::string> daemon_allowed_origins(const std::vector<std::string>& extra);

/// Whether a request's Origin value is allowed by `origins`.
bool origin_allowed(const std::vector<std::string>& origins, std::string_view origin);

/// Sets `options`' hooks: OPTIONS answered 200 with the allowed methods and
/// headers, and "vary" and, for an allowed origin, its echo on every answer.
void install_cors_layer(http_server::ServerOptions& options,
                        std::shared_ptr<const std::vector<std::string>> origins);

}  // namespace kelvane::daemon
