/*
 * Spells 16 random bytes as text, high half of each byte first, so 0x3f becomes 3f.
 */
#include "fs/unique_name.hpp"

#include <uuid/uuid.h>

namespace kelvane::fs {

std::string random_uuid_hex() {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char byte : id) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

}  // namespace kelvane::fs
