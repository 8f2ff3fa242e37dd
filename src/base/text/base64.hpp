#pragma once
// Base64 text of binary data, in the standard alphabet ("A"-"Z", "a"-"z",
// "0"-"9", "+", "/") with "=" padding and no line breaks: the form in which
// an archive travels inside a JSON request.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::text {

/// Characters of the Base64 text of `byte_count` bytes.
constexpr std::size_t base64_length(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

/// Appends the Base64 text of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes);

/// The bytes of Base64 text as this file writes it (standard alphabet,
/// padded). Characters outside the alphabet are skipped.
std::string base64_decode(std::string_view text);

/// Encodes bytes that arrive in pieces of any size, appending to `out`: the
/// text equals what `append_base64` writes of all pieces joined.
class Base64Writer {
 public:
  explicit Base64Writer(std::string& out) : out_(out) {}
  void write(std::string_view bytes);
  /// Writes the last one or two bytes held back, with padding.
  void finish();

 private:
  std::string& out_;
  char held_[3] = {};
  std::size_t held_count_ = 0;
};

}  // namespace kelvane::text
