#pragma once
// Texts and tests shared by every call to the hosted service: the message of
// a non-success answer, the reason phrase of a status, and the test that
// tells an authentication failure apart from other failures.

#include <exception>
#include <string>
#include <string_view>

namespace kelvane::client {

/// The registered reason phrase of `status` ("Not Found" for 404), or
/// "<unknown status code>" for a code without one.
std::string_view status_reason_phrase(int status);

/// The status as "404 Not Found", "599 <unknown status code>".
std::string format_status(int status);

/// "{context} with {status}: {trimmed body}", or "{context} with {status}"
/// when the body is blank.
std::string format_http_error(std::string_view context, int status, std::string_view body);

/// True when the error's own (outermost) message, ASCII lower-cased, holds
/// "unauthorized" or "forbidden", or the number 401 or 403 standing alone
/// (not as part of a longer run of digits such as a port 14013).
bool is_auth_error(const std::exception& error);
bool is_auth_error_message(std::string_view message);

}  // namespace kelvane::client
