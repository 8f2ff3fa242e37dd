#pragma once
// Small URL helpers: placing outside text into a URL path safely, and the
// origin test that decides which redirects may be followed.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::http {

/// `text` percent-encoded so that it stays exactly one path segment: every
/// byte except the unreserved ASCII letters, digits and "-" "." "_" "~" is
/// written as "%XX" (upper-case hex). A segment of only dots ("." or "..")
/// is encoded whole, so an id can never step up the path.
std::string encode_path_segment(std::string_view text);

/// `text` percent-encoded for use as a query-string name or value (the same
/// byte set as a path segment).
std::string encode_query_component(std::string_view text);

/// `reference` (absolute, or relative such as "/v2/x" or "x") resolved
/// against the absolute URL `base`; nothing when either cannot be parsed.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

/// True when both URLs parse and have the same scheme, host and port (an
/// absent port counts as the scheme's default).
bool same_origin(std::string_view a, std::string_view b);

}  // namespace kelvane::http
