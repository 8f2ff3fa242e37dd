#pragma once
// Texts and tests shared by every call to the hosted service: the message of
// a non-success answer and the error that carries its status, the reason
// phrase of a status, and the test that tells an authentication failure
// apart from other failures.

#include <exception>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kelvane::client {

/// The registered reason phrase of `status` ("Not Found" for 404), or
/// "<unknown status code>" for a code without one.
std::string_view status_reason_phrase(int status);

/// The status as "404 Not Found", "599 <unknown status code>".
std::string format_status(int status);

/// "{context} with {status}: {trimmed body}", or "{context} with {status}"
/// when the body is blank.
std::string format_http_error(std::string_view context, int status, std::string_view body);

/// The error of a non-success answer: `format_http_error`'s text, carrying
/// the status and the trimmed body as an `HttpStatusError`.
Error http_status_error(std::string_view context, int status, std::string_view body);

/// Whether the service refused the key. An error that carries an HTTP
/// status (`HttpStatusError`) is one when that status is 401 or 403,
/// whatever its text says (a 422 naming "extra_forbidden", a 500 quoting an
/// upstream 403 are not). Only an error without a status is judged by its
/// own (outermost) message: `is_auth_error_message`.
bool is_auth_error(const std::exception& error);
/// The message, ASCII lower-cased, holds "unauthorized" or "forbidden", or
/// the number 401 or 403 standing alone (not as part of a longer run of
/// digits such as a port 14013).
bool is_auth_error_message(std::string_view message);
/// 401 or 403.
bool is_auth_status(int status);

}  // namespace kelvane::client
