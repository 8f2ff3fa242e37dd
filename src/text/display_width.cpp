#include "text/display_width.hpp"

#include <locale.h>
#include <wchar.h>

#include "text/unicode.hpp"

namespace kelvane::text {
namespace {

// The C library knows the Unicode width classes, but answers by the
// calling thread's locale: the question is asked under a UTF-8 locale of
// our own, so the answer does not depend on what LANG the user has.
locale_t utf8_ctype_locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

int char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (is_control(c)) return 0;
  const locale_t utf8 = utf8_ctype_locale();
  if (utf8 == static_cast<locale_t>(nullptr)) return 1;
  const locale_t previous = ::uselocale(utf8);
  const int width = ::wcwidth(static_cast<wchar_t>(c));
  ::uselocale(previous);
  return width < 0 ? 0 : width;
}

std::size_t display_width(std::string_view s) {
  std::size_t columns = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++columns;
      ++pos;
      continue;
    }
    columns += static_cast<std::size_t>(char_width(decode_one(s, pos)));
  }
  return columns;
}

}  // namespace kelvane::text
