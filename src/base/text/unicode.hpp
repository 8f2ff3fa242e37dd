#pragma once
// Unicode text helpers over UTF-8 `std::string`s. Byte counts, character
// (code point) counts and screen columns are different things; functions
// here say which they mean.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::text {

/// True for the code points of the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

/// `s` without leading and trailing Unicode White_Space. Invalid UTF-8 is
/// never trimmed into: trimming stops at the first byte that is not part of a
/// whitespace character.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

/// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

/// True for a byte that continues a UTF-8 sequence (10xxxxxx): never the
/// first byte of a character.
inline bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

/// Checks a byte stream that arrives in pieces for valid UTF-8; a character
/// may be split between pieces.
class Utf8Validator {
 public:
  /// False once the bytes so far cannot begin valid UTF-8.
  bool push(std::string_view piece);
  /// True when everything pushed was valid UTF-8 and ended on a character
  /// boundary.
  bool finish();

 private:
  std::string pending_;  // an incomplete character carried to the next piece
  bool valid_ = true;
};

/// `bytes` decoded lossily: each maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// Decodes a byte stream that arrives in pieces. A character split between
/// two pieces is carried over to the next `push`, never replaced; only
/// `finish` turns an incomplete trailing character into U+FFFD.
class Utf8StreamDecoder {
 public:
  /// The text of `piece` (plus what was carried) that is complete.
  std::string push(std::string_view piece);
  /// Takes `piece` as `push` does, but only counts the text: the byte
  /// length of what `push` would have returned. Costs a scan of the bytes,
  /// for a stream whose text is no longer kept.
  std::uint64_t skip(std::string_view piece);
  /// What is still carried, lossily decoded; resets the decoder.
  std::string finish();
  bool has_pending() const { return !pending_.empty(); }
  /// True once any invalid sequence has been replaced.
  bool replaced_any() const { return replaced_any_; }

 private:
  std::string pending_;
  bool replaced_any_ = false;
};

/// Number of code points in valid UTF-8 `s` (invalid bytes count one each).
std::size_t char_count(std::string_view s);

/// The longest prefix of `s` with at most `max_chars` code points.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);

/// The longest prefix of `s` of at most `max_bytes` bytes that does not end
/// inside a character.
std::string_view truncate_bytes_at_char_boundary(std::string_view s, std::size_t max_bytes);

/// Decodes one code point at `s[pos]`; on success returns it and advances
/// `pos`; on an invalid or incomplete sequence returns U+FFFD and advances
/// one byte.
char32_t decode_one(std::string_view s, std::size_t& pos);

/// Appends `c` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

/// Removes the last character of `s` (a whole UTF-8 sequence of at most
/// four bytes); nothing when `s` is empty.
void pop_last_char(std::string& s);

/// ASCII lower-case copy (other bytes unchanged).
std::string ascii_lower(std::string_view s);

}  // namespace kelvane::text
