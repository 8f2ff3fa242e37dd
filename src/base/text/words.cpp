/*
 * Cuts a text into views, at Unicode white space or at NUL bytes, and glues pieces together with a
 * separator. Both splitters make one forward pass and copy no text, so the source must outlive the
 * views.
 */
#include "text/words.hpp"

#include "text/unicode.hpp"

namespace kelvane::text {

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    // Kept because decode_one moves `pos` past the whole character, which may be several bytes;
    // the word ends before it.
    const std::size_t at = pos;
    if (is_unicode_whitespace(decode_one(s, pos))) {
      if (in_word) words.push_back(s.substr(word_start, at - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(s.substr(word_start));
  return words;
}

std::vector<std::string_view> split_nul_fields(std::string_view s) {
  std::vector<std::string_view> fields;
  while (!s.empty()) {
    const std::size_t end = s.find('\0');
    if (end != 0) fields.push_back(s.substr(0, end));
    // Leaving here matters: npos + 1 wraps to 0, so nothing would be removed and the loop would
    // not end.
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return fields;
}

namespace {

template <class Piece>
std::string join_pieces(std::span<const Piece> pieces, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += separator;
    joined += pieces[i];
  }
  return joined;
}

}  // namespace

std::string join(std::span<const std::string> pieces, std::string_view separator) {
  return join_pieces(pieces, separator);
}

std::string join(std::span<const std::string_view> pieces, std::string_view separator) {
  return join_pieces(pieces, separator);
}

}  // namespace kelvane::text
