/*
 * Copies text byte by byte with U+FFFD in place of control characters; invalid UTF-8 is replaced
 * first, so a 0xC2 met in the scan always begins a two-byte character.
 */
#include "text/control_characters.hpp"

#include "text/unicode.hpp"

namespace kelvane::text {
namespace {

bool is_shown_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

}  // namespace

std::string replace_control_characters(std::string_view s) {
  // The lossy text is valid, so this recurses at most once.
  if (!is_valid_utf8(s)) return replace_control_characters(utf8_lossy(s));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_shown_control(c)) {
      out += kControlReplacement;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: 0xC2 followed by a continuation byte 0x80 to 0x9F.
      out += kControlReplacement;
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace kelvane::text
