#include "ids/ids.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include "error/error.hpp"
#include "log/fmt_format.hpp"
#include "text/unicode.hpp"

namespace kelvane::ids {

namespace {

constexpr std::size_t kUuidHexLength = 32;
// The longest file name Linux file systems accept.
constexpr std::size_t kMaxNameBytes = 255;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_ascii_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The id as it can be shown in an error: control bytes escaped, a long one cut.
std::string printable(std::string_view id) {
  constexpr std::size_t kShownChars = 80;
  std::string out;
  for (const char c : text::truncate_chars(id, kShownChars)) {
    if (is_ascii_control(c)) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  if (text::char_count(id) > kShownChars) out += "...";
  return text::utf8_lossy(out);
}

}  // namespace

std::string new_uuid_hex() {
  uuid_t uuid;
  // One read of the kernel's random source; libuuid's own generator also
  // reseeds a fallback generator from five system calls on every id.
  if (::getrandom(uuid, sizeof uuid, 0) == static_cast<ssize_t>(sizeof uuid)) {
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40);  // version 4
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(uuid);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kUuidHexLength);
  for (const unsigned char byte : uuid) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

std::string new_id(std::string_view prefix) {
  std::string out(prefix);
  out += new_uuid_hex();
  return out;
}

std::string new_alphanumeric_id(std::size_t length) {
  static constexpr std::string_view kAlphanumerics =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Bytes from 248 up are drawn again, so that no character is likelier
  // than another (248 is the largest multiple of 62 a byte holds).
  constexpr unsigned kUnbiasedBelow = 248;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned char bytes[32];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      // As for UUIDs: libuuid's generator when the kernel's source fails.
      static_assert(sizeof bytes == 2 * sizeof(uuid_t));
      uuid_generate_random(bytes);
      uuid_generate_random(bytes + sizeof(uuid_t));
    }
    for (const unsigned char byte : bytes) {
      if (out.size() == length) break;
      if (byte < kUnbiasedBelow) out += kAlphanumerics[byte % kAlphanumerics.size()];
    }
  }
  return out;
}

bool is_alphanumeric_id(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool is_uuid_hex(std::string_view s) {
  if (s.size() != kUuidHexLength) return false;
  for (const char c : s) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool has_id_form(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) && is_uuid_hex(s.substr(prefix.size()));
}

bool is_safe_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxNameBytes || id == "." || id == "..") return false;
  for (const char c : id) {
    if (c == '/' || c == '\\' || is_ascii_control(c)) return false;
  }
  return text::is_valid_utf8(id);
}

void validate_session_id(std::string_view id) {
  if (!is_safe_session_id(id)) throw Error(fmt::format("invalid session id `{}`", printable(id)));
}

}  // namespace kelvane::ids
