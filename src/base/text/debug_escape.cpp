/*
 * Appends text byte by byte, choosing a short escape, a hex escape or a plain copy for each.
 */
#include "text/debug_escape.hpp"

namespace kelvane::text {

void append_debug_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        // Where char is signed, UTF-8 bytes are negative and would pass for controls below 0x20.
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xf];
          out += '}';
        } else {
          out += ch;
        }
      }
    }
  }
}

}  // namespace kelvane::text
