#pragma once
// IP address literals in their standard text form, as a socket address
// shows them. No name is ever looked up.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::http_server {

/// The standard form of the IPv4 literal `text` ("127.0.0.1"); nothing when
/// `text` is not one in dotted-decimal form.
std::optional<std::string> canonical_ipv4(std::string_view text);

/// The standard form of the IPv6 literal `text`, given without brackets
/// ("::1", "::ffff:127.0.0.1"); nothing when `text` is not one.
std::optional<std::string> canonical_ipv6(std::string_view text);

}  // namespace kelvane::http_server
