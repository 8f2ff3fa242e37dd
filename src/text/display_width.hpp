#pragma once
// Screen columns of text on a terminal: a third way of counting besides
// bytes and characters (text/unicode.hpp). East Asian wide and fullwidth
// characters take two columns, combining and zero-width characters none,
// ambiguous ones one; control characters (C0, DEL, C1) take none, as the
// terminal shows nothing for them.

#include <cstddef>
#include <string_view>

namespace kelvane::text {

/// Columns of one code point: 0, 1 or 2.
int char_width(char32_t c);

/// Columns of UTF-8 `s` (each invalid byte counts as a U+FFFD, one column).
std::size_t display_width(std::string_view s);

}  // namespace kelvane::text
