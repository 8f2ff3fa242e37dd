#include "text/unicode.hpp"

#include <cstdint>
#include <cstring>

namespace kelvane::text {
namespace {

// Length of a valid UTF-8 sequence starting at s[pos], or 0 when the bytes
// there are not a complete valid sequence. `incomplete` is set when the bytes
// are a valid prefix cut short by the end of `s`.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos, bool* incomplete = nullptr) {
  if (incomplete) *incomplete = false;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= s.size()) {
      if (incomplete) *incomplete = true;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
  }
  return len;
}

char32_t decode_valid(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (len == 1) return b0;
  char32_t c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return c;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_one(std::string_view s, std::size_t& pos) {
  const std::size_t len = valid_sequence_length(s, pos);
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  const char32_t c = decode_valid(s, pos, len);
  pos += len;
  return c;
}

void pop_last_char(std::string& s) {
  if (s.empty()) return;
  // Back over at most three continuation bytes to the character's start.
  std::size_t start = s.size() - 1;
  for (int steps = 0; steps < 3 && start > 0 && is_utf8_continuation(s[start]); ++steps) --start;
  s.erase(start);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t len = valid_sequence_length(s, pos);
    if (len == 0 || !is_unicode_whitespace(decode_valid(s, pos, len))) break;
    pos += len;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = valid_sequence_length(s, start);
    if (len != end - start || !is_unicode_whitespace(decode_valid(s, start, len))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

// Where the first invalid or incomplete sequence of `s` starts, or its size.
std::size_t valid_utf8_prefix_length(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Plain ASCII, the bulk of source text, eight bytes at a time.
    while (pos + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + pos, sizeof word);
      if ((word & kHighBits) != 0) break;
      pos += 8;
    }
    if (pos == s.size()) break;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t len = valid_sequence_length(s, pos);
    if (len == 0) return pos;
    pos += len;
  }
  return s.size();
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix_length(s) == s.size(); }

bool Utf8Validator::push(std::string_view piece) {
  if (!valid_) return false;
  if (!pending_.empty()) {
    // Complete the carried character from the front of the piece.
    while (!piece.empty() && pending_.size() < 4) {
      pending_ += piece.front();
      piece.remove_prefix(1);
      bool incomplete = false;
      const std::size_t len = valid_sequence_length(pending_, 0, &incomplete);
      if (len == pending_.size()) break;
      if (!incomplete) return valid_ = false;
    }
    bool incomplete = false;
    if (valid_sequence_length(pending_, 0, &incomplete) != pending_.size()) {
      if (!incomplete || !piece.empty()) return valid_ = false;
      return true;  // still waiting for the rest of the character
    }
    pending_.clear();
  }
  const std::size_t good = valid_utf8_prefix_length(piece);
  if (good == piece.size()) return true;
  bool incomplete = false;
  valid_sequence_length(piece, good, &incomplete);
  if (!incomplete) return valid_ = false;
  pending_.assign(piece.substr(good));
  return true;
}

bool Utf8Validator::finish() {
  if (!pending_.empty()) valid_ = false;
  pending_.clear();
  return valid_;
}

namespace {

/// The lossy decoding of `bytes`: `sink.text(view)` for each run that
/// stays as it is, `sink.replacement()` for each maximal invalid sequence;
/// `replaced` is set when there was one. ASCII is skipped eight bytes at a
/// time and bytes that can never begin a character are replaced without a
/// look at what follows: command output of gigabytes passes through here.
template <class Sink>
void lossy_scan(std::string_view bytes, bool& replaced, Sink& sink) {
  std::size_t copied_to = 0;  // bytes before this were given to the sink
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[pos]);
    if (b0 < 0x80) {
      ++pos;
      std::uint64_t word;
      while (pos + sizeof word <= bytes.size()) {
        std::memcpy(&word, bytes.data() + pos, sizeof word);
        if ((word & 0x8080808080808080ull) != 0) break;
        pos += sizeof word;
      }
      continue;
    }
    std::size_t skip = 1;
    if (b0 >= 0xC2 && b0 <= 0xF4) {
      const std::size_t len = valid_sequence_length(bytes, pos);
      if (len > 0) {
        pos += len;
        continue;
      }
      // Skip the maximal prefix of a valid sequence, as one replacement.
      std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
      while (skip < want && pos + skip < bytes.size()) {
        const std::string_view prefix = bytes.substr(pos, skip + 1);
        bool incomplete = false;
        if (valid_sequence_length(prefix, 0, &incomplete) == 0 && !incomplete) break;
        ++skip;
      }
    }
    if (pos > copied_to) sink.text(bytes.substr(copied_to, pos - copied_to));
    sink.replacement();
    replaced = true;
    pos += skip;
    copied_to = pos;
  }
  if (copied_to < bytes.size()) sink.text(bytes.substr(copied_to));
}

struct AppendingSink {
  std::string& out;
  void text(std::string_view run) { out.append(run); }
  void replacement() { out += kReplacement; }
};

struct CountingSink {
  std::uint64_t bytes = 0;
  void text(std::string_view run) { bytes += run.size(); }
  void replacement() { bytes += kReplacement.size(); }
};

/// `utf8_lossy`, also telling whether anything was replaced.
std::string lossy_decode(std::string_view bytes, bool& replaced) {
  std::string out;
  out.reserve(bytes.size());
  AppendingSink sink{out};
  lossy_scan(bytes, replaced, sink);
  return out;
}

/// The byte length of `lossy_decode(bytes, replaced)`, building nothing.
std::uint64_t lossy_decoded_size(std::string_view bytes, bool& replaced) {
  CountingSink sink;
  lossy_scan(bytes, replaced, sink);
  return sink.bytes;
}

/// Where an incomplete character at the end of `s` starts, or `s.size()`.
std::size_t incomplete_tail_start(std::string_view s) {
  const std::size_t look = s.size() >= 3 ? s.size() - 3 : 0;
  for (std::size_t start = s.size(); start-- > look;) {
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;
    if (b >= 0xC2 && b <= 0xF4) {
      bool incomplete = false;
      if (valid_sequence_length(s, start, &incomplete) == 0 && incomplete) return start;
    }
    break;
  }
  return s.size();
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  bool replaced = false;
  return lossy_decode(bytes, replaced);
}

namespace {

/// `decode` of the complete characters of `pending` + `piece`; an
/// incomplete one at the end stays in `pending`. Most pieces start on a
/// character boundary: they are decoded in place.
template <class Decode>
auto decode_complete(std::string& pending, std::string_view piece, Decode decode) {
  const std::string_view whole = pending.empty() ? piece : std::string_view(pending.append(piece));
  const std::size_t keep_from = incomplete_tail_start(whole);
  auto out = decode(whole.substr(0, keep_from));
  std::string tail(whole.substr(keep_from));
  pending = std::move(tail);
  return out;
}

}  // namespace

std::string Utf8StreamDecoder::push(std::string_view piece) {
  return decode_complete(pending_, piece,
                         [&](std::string_view bytes) { return lossy_decode(bytes, replaced_any_); });
}

std::uint64_t Utf8StreamDecoder::skip(std::string_view piece) {
  return decode_complete(pending_, piece,
                         [&](std::string_view bytes) { return lossy_decoded_size(bytes, replaced_any_); });
}

std::string Utf8StreamDecoder::finish() {
  std::string out = lossy_decode(pending_, replaced_any_);
  pending_.clear();
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) decode_one(s, pos);
  return n;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) decode_one(s, pos);
  return s.substr(0, pos);
}

std::string_view truncate_bytes_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace kelvane::text
