#pragma once
// A request as the server received it. Nothing here is decoded: the target
// and the header values are the bytes that arrived, so that a caller can
// compare a credential byte for byte. Only the path parameters, filled in by
// the router, are percent-decoded.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace kelvane::http_server {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

/// Decodes "%XX" escapes (and '+' as a blank when `plus_is_space`). Returns
/// false, leaving `out` unspecified, on a '%' not followed by two hex digits.
bool percent_decode(std::string_view in, bool plus_is_space, std::string& out);

/// The pairs of a form-encoded query string, decoded, in their order, repeats
/// kept; empty pieces ("a=1&&b=2") are skipped and a piece without '=' has an
/// empty value. Throws an `Error` for a malformed escape or a decoded key or
/// value that is not UTF-8.
QueryPairs parse_query(std::string_view raw);

struct Request {
  /// The method token as sent ("GET", "PATCH", or any other token).
  std::string method;
  /// The request target as sent: path and query, nothing decoded.
  std::string target;
  /// Every header line in the order received, repeats kept: each name as
  /// sent, each value from its first byte after the colon and the blanks
  /// that follow it to the end of its line (trailing blanks kept).
  http::Headers headers;
  std::string body;
  /// Filled in by the router: each `{name}` of the matched pattern with its
  /// percent-decoded segment.
  std::vector<std::pair<std::string, std::string>> path_params;

  /// The target up to its first '?'.
  std::string_view raw_path() const;
  /// The target after its first '?' (empty without one).
  std::string_view raw_query() const;
  /// The decoded path parameter `name`; empty when the route has none.
  std::string_view path_param(std::string_view name) const;
  /// The query string decoded as form data; throws as `parse_query`.
  QueryPairs query_pairs() const { return parse_query(raw_query()); }
};

}  // namespace kelvane::http_server
