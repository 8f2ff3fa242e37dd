#pragma once
// Start-up of the daemon: its state, its background tasks, its listening
// socket, and serving until the process ends.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_paths.hpp"

namespace kelvane::daemon {

struct ServeOptions {
  std::string host{};
  std::uint16_t port = 0;
  /// The configured origins, then those of the command line, unfiltered.
  std::vector<std::string> origins{};
  /// The configuration file's "daemon_token".
  std::optional<std::string> configured_token{};
  /// Receives the listening line (standard output in the command).
  std::function<void(std::string_view)> announce{};
  /// Receives warnings for the user (standard error in the command).
  std::function<void(std::string_view)> warn{};
};

/// The text of "host:port" as a socket address in its standard form
/// ("127.0.0.1:8765", "[::1]:8765"): an IPv4 literal, or an IPv6 literal in
/// brackets; no name is looked up. Throws "parse daemon bind address
/// {host}:{port}".
std::string parse_bind_address(std::string_view host, std::uint16_t port);

/// Resolves the token, opens and tidies the database, starts the run worker,
/// binds and announces "kelvane daemon listening on http://{address}", then
/// serves until the process ends. Returns only by throwing: the token's or
/// the database's error, "parse daemon bind address {host}:{port}", "bind
/// daemon at http://{address}" or "run daemon server".
[[noreturn]] void serve(const config::AppPaths& paths, const ServeOptions& options);

}  // namespace kelvane::daemon
