#pragma once
// The reading error of the JSON readers and the fixed texts it carries:
//
//   "invalid type: {D}, expected {what}"     "missing field `{key}`"
//   "invalid value: {D}, expected {what}"    "duplicate field `{key}`"
//   "invalid length {n}, expected {what}"    "unknown variant `{x}`, expected ..."
//
// where D describes the refused value: "null", "boolean `true`",
// "integer `-5`", "floating point `1.0`", "string \"a\\\"b\"", "sequence",
// "map". An error found while reading JSON text ends in
// " at line L column C"; one found in an already buffered value does not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kelvane::json {

class Value;

/// A failure of the JSON reader or of a record reader. `what()` is the whole
/// message (with its position when read from text).
class ReadError : public Error {
 public:
  ReadError(std::string message, std::uint32_t offset) : Error(std::move(message)), offset_(offset) {}
  /// Byte offset in the source text where reading stopped (0 when unknown).
  std::uint32_t offset() const { return offset_; }

 private:
  std::uint32_t offset_;
};

/// D: the description of a refused value.
std::string describe(const Value& value);

/// Shortest decimal form that reads back as the same number, always with a
/// "." or an exponent: 1.0, 0.2, 1e30, 1.5e-7, -0.0.
std::string format_double(double d);
/// The same for a 32-bit float, using the shortest digits for that width.
std::string format_float(float f);

std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

/// " at line L column C" for byte `offset` of `text` (line 1-based, column the
/// number of bytes of that line up to `offset`).
std::string position_suffix(std::string_view text, std::size_t offset);

}  // namespace kelvane::json
