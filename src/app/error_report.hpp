#pragma once
// The one error report of the process, written to standard error when a
// command fails. Exactly one of three forms:
// - a `FriendlyMessageError` anywhere in the chain: its text alone;
// - a `config::MissingSettingError` anywhere in the chain: setup guidance
//   for the missing setting ("model", "api_key" or any other);
// - otherwise "Kelvane failed.", a blank line, "Details: " with the
//   outermost message and one "Caused by: " line per further message.

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kelvane::app {

/// The report text of `error`; every line ends with a line feed.
/// `default_api_base_url` is named in the API key guidance.
std::string format_error_report(const Error& error, std::string_view default_api_base_url);

/// Writes the report of `error` to standard error; when that is a terminal,
/// with control characters replaced as for outside text on standard output.
/// Never fails.
void report_error(const Error& error);

}  // namespace kelvane::app
