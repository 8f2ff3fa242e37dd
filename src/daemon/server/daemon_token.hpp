#pragma once
// The daemon's bearer token: the configured one, else the one kept in the
// token file, else a new one written there for owner only.

#include <optional>
#include <string>

#include "config/app_paths.hpp"

namespace kelvane::daemon {

/// `explicit_token` unchanged when it holds more than white space; else the
/// trimmed text of the token file when it is readable UTF-8 and not blank
/// (its group and other permission bits cleared first); else a new token,
/// "xq_" and 32 hex digits, written with a line feed to a file of mode 0600
/// that replaces the token file whole. Throws "stat {path}", "chmod 0600
/// {path}", "create {dir}" or "write {path}" over the system error.
std::string resolve_daemon_token(const config::AppPaths& paths,
                                 const std::optional<std::string>& explicit_token);

}  // namespace kelvane::daemon
