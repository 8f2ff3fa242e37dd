#pragma once
// Words of a text: the pieces between runs of Unicode White_Space, as typed
// commands and completions read them; the fields of a NUL-separated
// listing, as `git … -z` prints them; and pieces joined into one text.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::text {

/// The words of `s`: the non-empty pieces between runs of Unicode
/// White_Space, in order, as views into `s`. Invalid UTF-8 bytes are never
/// white space and stay inside their word.
std::vector<std::string_view> split_whitespace(std::string_view s);

/// The non-empty pieces of `s` between NUL bytes, in order, as views into
/// `s`: a listing's closing NUL adds no empty last field.
std::vector<std::string_view> split_nul_fields(std::string_view s);

/// The pieces in order, with `separator` between each two; empty for none.
std::string join(std::span<const std::string> pieces, std::string_view separator);
std::string join(std::span<const std::string_view> pieces, std::string_view separator);

}  // namespace kelvane::text
