#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/read_error.hpp"
#include "json/value.hpp"
#include "text/unicode.hpp"

namespace kelvane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: needs an escape; 2: start of a multi-byte sequence.
constexpr auto kClass = [] {
  struct Table {
    unsigned char v[256];
  } t{};
  for (int c = 0; c < 256; ++c) t.v[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : (c >= 0x80 ? 2 : 0);
  return t;
}();

// Whether any of the eight bytes of `w` is not copied as is: below 0x20, a
// quote, a backslash, or 0x80 and above.
constexpr bool any_byte_to_look_at(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((w - kOnes * 0x20) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | w) & kHigh;
}

#if defined(__SSE2__)
// Where in the sixteen bytes at `p` the first one not copied as is lies, or
// 16. Bytes of 0x80 and above are negative as signed bytes, so the one
// comparison below 0x20 finds them too.
inline unsigned first_to_look_at16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash)));
  return mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
}
#endif

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  std::size_t i = 0;
  while (i < s.size()) {
    // Long texts are mostly plain: those go sixteen or eight bytes at a time.
#if defined(__SSE2__)
    while (i + 16 <= s.size()) {
      const unsigned plain = first_to_look_at16(s.data() + i);
      i += plain;
      if (plain < 16) break;
    }
#endif
    for (std::uint64_t w = 0; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (any_byte_to_look_at(w)) break;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned char cls = kClass.v[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t next = i;
      const char32_t cp = text::decode_one(s, next);
      if (cp != 0xFFFD || next != i + 1) {
        i = next;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      run = i = next;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_uint(std::string& out, std::uint64_t u) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  out += format_double(d);
}

void append_float(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  out += format_float(f);
}

void append_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      append_bool(out, v.as_bool());
      break;
    case Kind::UInt:
      append_uint(out, v.as_uint());
      break;
    case Kind::NegInt:
      append_int(out, v.as_negint());
      break;
    case Kind::Float:
      append_double(out, v.as_float());
      break;
    case Kind::String:
      append_string(out, v.as_string());
      break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_value(out, e);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_string(out, m.key);
        out += ':';
        append_value(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace kelvane::json
