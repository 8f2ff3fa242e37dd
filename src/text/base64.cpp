/*
 * Encodes bytes as padded Base64, appending to a string the caller already holds or returning a
 * new one.
 */
#include "text/base64.hpp"

#include <cstdint>

namespace kelvane::text {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // Sized once and then filled through a pointer taken after the resize, which may move the
  // buffer; for that reason `bytes` must not view `out`.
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
  // One or two bytes remain, and the missing ones count as zero bits: "M" becomes "TQ==" and "Ma"
  // becomes "TWE=".
  const std::uint32_t group = (std::uint32_t{src[0]} << 16) | (left == 2 ? std::uint32_t{src[1]} << 8 : 0);
  dst[0] = kBase64Alphabet[(group >> 18) & 0x3f];
  dst[1] = kBase64Alphabet[(group >> 12) & 0x3f];
  dst[2] = left == 2 ? kBase64Alphabet[(group >> 6) & 0x3f] : '=';
  dst[3] = '=';
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

}  // namespace kelvane::text
