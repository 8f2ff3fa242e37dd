/*
 * Turns bytes into Base64 text and back. One function does all the encoding; the piecewise writer
 * hands it multiples of three bytes, so no padding lands mid-text, and holds the one or two left
 * over for its next call. After the last write, finish() must be called, or the held bytes never
 * reach the output.
 */
#include "text/base64.hpp"

#include <cstdint>
#include <cstring>

namespace kelvane::text {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // `bytes` must not point into `out`: growing it may move the storage.
  out.resize(start + base64_length(bytes.size()));
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  // Whole groups of three bytes first, without a branch per character.
  for (; left >= 3; left -= 3, src += 3, dst += 4) {
    const std::uint32_t group = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    dst[0] = kBase64Alphabet[(group >> 18) & 0x3f];
    dst[1] = kBase64Alphabet[(group >> 12) & 0x3f];
    dst[2] = kBase64Alphabet[(group >> 6) & 0x3f];
    dst[3] = kBase64Alphabet[group & 0x3f];
  }
  if (left == 0) return;
  // The missing bytes count as zero bits: the single byte 0x4D gives "TQ==".
  const std::uint32_t group = (std::uint32_t{src[0]} << 16) | (left == 2 ? std::uint32_t{src[1]} << 8 : 0);
  dst[0] = kBase64Alphabet[(group >> 18) & 0x3f];
  dst[1] = kBase64Alphabet[(group >> 12) & 0x3f];
  dst[2] = left == 2 ? kBase64Alphabet[(group >> 6) & 0x3f] : '=';
  dst[3] = '=';
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    // strchr also matches the terminating NUL, which would pass as digit 64, so NUL is ruled out
    // first.
    const char* at = c == '\0' ? nullptr : std::strchr(kBase64Alphabet, c);
    if (at == nullptr) continue;
    group = (group << 6) | static_cast<std::uint32_t>(at - kBase64Alphabet);
    bits += 6;
    // "TQ==" brings 12 bits: one byte goes out, the 4 filler bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xff);
    }
  }
  return out;
}

void Base64Writer::write(std::string_view bytes) {
  while (held_count_ > 0 && held_count_ < 3 && !bytes.empty()) {
    held_[held_count_++] = bytes.front();
    bytes.remove_prefix(1);
  }
  if (held_count_ == 3) {
    append_base64(out_, std::string_view(held_, 3));
    held_count_ = 0;
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  append_base64(out_, bytes.substr(0, whole));
  for (const char c : bytes.substr(whole)) held_[held_count_++] = c;
}

void Base64Writer::finish() {
  append_base64(out_, std::string_view(held_, held_count_));
  held_count_ = 0;
}

}  // namespace kelvane::text
