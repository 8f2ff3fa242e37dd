#pragma once
// The wildcard language of ignore files, matched byte by byte and
// case-sensitively against a path relative to the ignore file's directory:
//
//   *        any run of bytes other than "/"
//   ?        one byte other than "/"
//   [...]    one byte of a set: ranges "a-z", negation "[!...]" or "[^...]",
//            classes "[:alpha:]" and the like, "\" escapes; never "/"
//   **       at the start or after "/", and at the end or before "/": any
//            run of whole path components, none included ("a/**/b" matches
//            "a/b"); elsewhere the same as "*"
//   \x       the byte x itself
//
// A pattern that cannot be read to its end (an unclosed "[", an unknown
// class, a trailing "\") matches nothing.

#include <string_view>

namespace kelvane::walk {

/// True when `pattern` matches the whole of `text`.
bool glob_match(std::string_view pattern, std::string_view text);

/// True when `pattern` holds a byte with a meaning in the language above
/// ("*", "?", "[" or "\"): without one it matches only itself.
bool has_glob_syntax(std::string_view pattern);

}  // namespace kelvane::walk
