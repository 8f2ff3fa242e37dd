#pragma once
// Compact JSON writing primitives: every function appends to `out`, with no
// white space between tokens.
//
// Strings escape `"`, `\` and the control characters (\b \t \n \f \r, any
// other as \u00xx in lower case) and carry every other character as raw
// UTF-8; invalid UTF-8 is written as U+FFFD, never refused. Floating-point
// numbers are written in their shortest round-trip form (1.0, 0.2, 1e30) and
// as null when not finite.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::json {

class Value;

void append_string(std::string& out, std::string_view s);
void append_uint(std::string& out, std::uint64_t u);
void append_int(std::string& out, std::int64_t i);
void append_double(std::string& out, double d);
/// A 32-bit float in the shortest form that reads back as the same float.
void append_float(std::string& out, float f);
inline void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void append_null(std::string& out) { out += "null"; }
/// A buffered value, members in their order (repeats kept).
void append_value(std::string& out, const Value& v);

}  // namespace kelvane::json
