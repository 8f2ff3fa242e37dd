/*
 * Builds the texts that JSON reading errors carry and the decimal spelling of floating point
 * numbers. The message builders for refused values go through describe(), which spells a float
 * with format_double. There, std::to_chars finds the shortest digits in scientific form and
 * layout_float only decides where the point goes. No state is kept between calls, and
 * position_suffix stays apart from the messages because only a caller holding the source text can
 * use it.
 */
#include "json/read_error.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "json/value.hpp"
#include "text/debug_escape.hpp"

namespace kelvane::json {
namespace {

// Lays out shortest digits the way the messages (and the writer) show
// numbers: plain decimals for moderate exponents, else d.ddde±x without "+".
// `sci` is the output of to_chars(..., scientific) with shortest precision.
std::string layout_float(std::string_view sci, int max_int_digits) {
  std::string out;
  std::size_t pos = 0;
  if (pos < sci.size() && sci[pos] == '-') {
    out += '-';
    ++pos;
  }
  std::string digits;
  for (; pos < sci.size() && sci[pos] != 'e'; ++pos) {
    if (sci[pos] != '.') digits += sci[pos];
  }
  int exp = 0;
  if (pos < sci.size()) {
    // from_chars accepts a leading "-" but not "+", so the sign in "1e+30" has to be stepped over.
    std::from_chars(sci.data() + pos + 1 + (sci[pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = exp + 1;  // position of the decimal point after the first digit
  // A non-negative k is the number of zeros between the last digit and the point. For 100, "1e+02"
  // gives kk = 3, length = 1 and k = 2, hence "100.0"; 1234.5 has kk = 4 and k = -1, so the point
  // falls inside the digits.
  const int k = kk - length;
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Down to kk = -4 the zeros are written out: 0.00001 becomes "0." plus four zeros plus "1".
    // One step smaller, 1e-6 has kk = -5 and takes the exponent form below.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string format_shortest(F value, int max_int_digits) {
  // These have no digits or exponent for layout_float to rearrange, so they must be caught before
  // it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout_float(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), max_int_digits);
}

}  // namespace

// The limit is the longest integer part written out: 1e15 has 16 digits and gives
// "1000000000000000.0", while 1e16 gives "1e16".
std::string format_double(double d) { return format_shortest(d, 16); }
// Passing the float unwidened matters: 0.1f prints as "0.1", but as a double it would need
// "0.10000000149011612".
std::string format_float(float f) { return format_shortest(f, 13); }

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt:
      return "integer `" + std::to_string(value.as_uint()) + "`";
    case Kind::NegInt:
      return "integer `" + std::to_string(value.as_negint()) + "`";
    case Kind::Float:
      return "floating point `" + format_double(value.as_float()) + "`";
    case Kind::String: {
      std::string out = "string \"";
      text::append_debug_escaped(out, value.as_string());
      out += '"';
      return out;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "unknown";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  std::string out = "invalid type: " + describe(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(const Value& found, std::string_view expected) {
  std::string out = "invalid value: " + describe(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(count) + ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace kelvane::json
