#pragma once
// Reading parts of a hosted answer as text: the body decoded by the charset
// its content type names, the service's request id, and the shortening of
// a text to a number of characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace kelvane::client {

/// `text` when it has at most `max_chars` characters (Unicode scalar
/// values); otherwise its first `max_chars` characters followed by "...".
std::string truncate_text(std::string_view text, std::size_t max_chars);

/// The first "x-request-id" value, trimmed; nothing when absent, blank, or
/// holding a byte that is neither a tab nor visible ASCII.
std::optional<std::string> response_header_request_id(const http::Headers& headers);

/// Keys shorter than this many characters are never redacted: "x" or
/// "none", the placeholders keyless local servers are given, cannot be told
/// from words, and redacting them would garble every text.
inline constexpr std::size_t kMinRedactedKeyChars = 8;
/// Whether `key` is long enough to be redacted.
bool is_redactable_key(std::string_view key);

/// Replaces each occurrence of `key` in `text` with "[redacted]", the key
/// written as it is or JSON-escaped (an answer that echoes it inside a JSON
/// string); nothing when `key` is shorter than `kMinRedactedKeyChars`. What
/// the service echoes of a real API key is never kept, logged or sent back.
void redact_key(std::string& text, std::string_view key);
/// Whether `redact_key` would change `text`.
bool holds_key(std::string_view text, std::string_view key);
/// As `redact_key` for JSON text, except inside the names of object
/// members: the document keeps its shape (the key written in a value, or in
/// text that is no JSON, is replaced all the same).
void redact_key_in_json(std::string& text, std::string_view key);

/// `body` decoded by the charset named in the "content-type" header (UTF-8
/// when it names none); malformed sequences, and a charset this system
/// cannot convert, give U+FFFD for the bytes concerned.
std::string decode_body_text(const http::Headers& headers, std::string_view body);

}  // namespace kelvane::client
