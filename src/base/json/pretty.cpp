#include "json/pretty.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kelvane::json {
namespace {

// Where the first `c` at or after `from` is, or the end.
std::size_t next_of(std::string_view text, char c, std::size_t from) {
  const void* found = std::memchr(text.data() + from, c, text.size() - from);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
}

void new_line(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

}  // namespace

std::string pretty_from_compact(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  std::size_t depth = 0;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"':
        // A string goes out a plain run at a time (most of a long text at
        // once), up to each escape and the closing quote; each search goes
        // on from where it stopped, so a text of many escapes is read once.
        out += c;
        for (std::size_t quote = i, backslash = i; ++i < compact.size();) {
          if (quote < i) quote = next_of(compact, '"', i);
          if (backslash < i) backslash = next_of(compact, '\\', i);
          const std::size_t stop = std::min(quote, backslash);
          out.append(compact, i, stop - i);
          i = stop;
          if (i >= compact.size()) break;
          out += compact[i];
          if (i == quote) break;
          if (i + 1 < compact.size()) out += compact[++i];
        }
        break;
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += c;
          out += close;
          ++i;
        } else {
          out += c;
          new_line(out, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        new_line(out, depth);
        out += c;
        break;
      case ',':
        out += ',';
        new_line(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kelvane::json
