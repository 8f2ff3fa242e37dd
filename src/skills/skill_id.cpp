/*
 * Reduces an id to lower-case ASCII letters, digits, "-" and "_", one decoded character at a time,
 * so that it can serve as a directory name.
 */
#include "skills/skill_id.hpp"

#include "error/error.hpp"
#include "text/unicode.hpp"

namespace kelvane::skills {

std::string sanitize_skill_id(std::string_view id) {
  std::string_view rest = text::trim(id);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) throw Error("skill id cannot be empty");
  std::string mapped;
  mapped.reserve(rest.size());
  std::size_t pos = 0;
  while (pos < rest.size()) {
    // Moves pos past the whole character, so a multi-byte one yields a single "-".
    const char32_t c = text::decode_one(rest, pos);
    if (c >= 'A' && c <= 'Z') {
      mapped += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      mapped += static_cast<char>(c);
    } else {
      mapped += '-';
    }
  }
  // " /My Skill!" maps to "my-skill-" and leaves here as "my-skill".
  const auto first = mapped.find_first_not_of('-');
  if (first == std::string::npos) throw Error("skill id cannot be empty after sanitization");
  const auto last = mapped.find_last_not_of('-');
  return mapped.substr(first, last - first + 1);
}

}  // namespace kelvane::skills
