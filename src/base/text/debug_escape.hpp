#pragma once
// The escaped form of a text in error messages and log fields: quotes,
// backslashes and control characters become short escapes, so a value stays
// on one line and can be told apart from the text around it.

#include <string>
#include <string_view>

namespace kelvane::text {

/// Appends `s` with `"` `\` line feed, carriage return, tab and NUL escaped
/// as \" \\ \n \r \t \0 and the other ASCII controls (and DEL) as \u{hex}.
/// Other bytes, UTF-8 included, are copied unchanged. Adds no quotes.
void append_debug_escaped(std::string& out, std::string_view s);

}  // namespace kelvane::text
