/*
 * Cuts text to a byte budget by backing up from the limit to the start of a character.
 */
#include "tools/tool_result.hpp"

#include "text/unicode.hpp"

namespace kelvane::tools {

TruncatedText truncate_utf8(std::string_view text, std::uint64_t max_bytes) {
  TruncatedText out;
  out.original_bytes = text.size();
  if (text.size() <= max_bytes) {
    out.text = std::string(text);
    return out;
  }
  // Below text.size() after the early return, so text[cut] is in range; "aé" (3 bytes) with budget
  // 2 backs up to 1 and keeps "a".
  auto cut = static_cast<std::size_t>(max_bytes);
  while (cut > 0 && text::is_utf8_continuation(text[cut])) --cut;
  out.text.reserve(cut + kTruncationMarker.size());
  out.text.append(text.substr(0, cut));
  out.text.append(kTruncationMarker);
  out.truncated = true;
  return out;
}

}  // namespace kelvane::tools
