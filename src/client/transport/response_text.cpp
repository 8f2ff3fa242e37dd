#include "client/transport/response_text.hpp"

#include <iconv.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "text/unicode.hpp"

namespace kelvane::client {

std::string truncate_text(std::string_view text, std::size_t max_chars) {
  const std::string_view head = text::truncate_chars(text, max_chars);
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += "...";
  return out;
}

std::optional<std::string> response_header_request_id(const http::Headers& headers) {
  const auto value = headers.find("x-request-id");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
  }
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

constexpr std::string_view kRedacted = "[redacted]";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at text[at], if one is there.
std::optional<char32_t> unicode_escape_at(std::string_view text, std::size_t at) {
  if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return unit;
}

// The one-letter JSON escape of `c`, 0 for none.
char short_escape(char32_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// Where `key` ends when it begins at text[at], written as it is or as a JSON
// string writes it (any of its characters escaped, as "\"", "\/", "\n" or
// "\u0022", a character beyond the first plane as two escaped halves);
// npos when it does not begin there. Every way of writing each character is
// followed, so a raw "\" is also tried as the start of an escape.
// `ends` and `next` are scratch space.
std::size_t key_end_at(std::string_view text, std::size_t at, std::string_view key,
                       std::vector<std::size_t>& ends, std::vector<std::size_t>& next) {
  ends.assign(1, at);
  for (std::size_t k = 0; k < key.size();) {
    const std::size_t start = k;
    char32_t c = text::decode_one(key, k);
    const std::string_view bytes = key.substr(start, k - start);
    // A byte that is not UTF-8 has no escaped form.
    const bool escapable = c != 0xFFFD || bytes == "\xEF\xBF\xBD";
    next.clear();
    for (const std::size_t p : ends) {
      if (text.substr(p, bytes.size()) == bytes) next.push_back(p + bytes.size());
      if (!escapable || p + 1 >= text.size() || text[p] != '\\') continue;
      if (const char letter = short_escape(c); letter != 0 && text[p + 1] == letter) next.push_back(p + 2);
      const std::optional<char32_t> unit = unicode_escape_at(text, p);
      if (!unit) continue;
      if (c < 0x10000) {
        if (*unit == c) next.push_back(p + 6);
      } else if (*unit == 0xD800 + ((c - 0x10000) >> 10)) {
        const std::optional<char32_t> low = unicode_escape_at(text, p + 6);
        if (low && *low == 0xDC00 + ((c - 0x10000) & 0x3FF)) next.push_back(p + 12);
      }
    }
    if (next.empty()) return std::string_view::npos;
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    std::swap(ends, next);
  }
  return ends.back();
}

// The first place at or after `from` where `key` is written, as it is or
// JSON-escaped: its start and end; nothing when there is none.
std::optional<std::pair<std::size_t, std::size_t>> find_key(std::string_view text, std::size_t from,
                                                            std::string_view key) {
  // Without a backslash only the key as it is can be there.
  if (text.find('\\', from) == std::string_view::npos) {
    const void* found = ::memmem(text.data() + from, text.size() - from, key.data(), key.size());
    if (found == nullptr) return std::nullopt;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    return std::pair{at, at + key.size()};
  }
  std::vector<std::size_t> ends;
  std::vector<std::size_t> next;
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text[at] != key.front() && text[at] != '\\') continue;
    if (const std::size_t end = key_end_at(text, at, key, ends, next); end != std::string_view::npos) {
      return std::pair{at, end};
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_redactable_key(std::string_view key) { return text::char_count(key) >= kMinRedactedKeyChars; }

bool holds_key(std::string_view text, std::string_view key) {
  return is_redactable_key(key) && text.size() >= key.size() && find_key(text, 0, key).has_value();
}

void redact_key(std::string& text, std::string_view key) {
  if (!is_redactable_key(key) || text.size() < key.size()) return;
  auto found = find_key(text, 0, key);
  if (!found) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (found) {
    out.append(text, from, found->first - from);
    out += kRedacted;
    from = found->second;
    found = find_key(text, from, key);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

void redact_key_in_json(std::string& text, std::string_view key) {
  if (!holds_key(text, key)) return;
  std::string out;
  out.reserve(text.size());
  std::size_t handled = 0;  // text before this is in `out`
  const auto redact_up_to = [&](std::size_t end) {
    std::string part = text.substr(handled, end - handled);
    redact_key(part, key);
    out += part;
    handled = end;
  };
  for (std::size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open)) {
    std::size_t close = open + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size()) break;  // unterminated: the rest is no JSON
    const std::size_t next = text.find_first_not_of(" \t\r\n", close + 1);
    if (next != std::string::npos && text[next] == ':') {
      // A member's name stays as it is.
      redact_up_to(open);
      out.append(text, open, close + 1 - open);
      handled = close + 1;
    }
    open = close + 1;
  }
  redact_up_to(text.size());
  text = std::move(out);
}

namespace {

/// The charset parameter of a content type, lower-cased and unquoted;
/// empty when there is none.
std::string charset_of(std::string_view content_type) {
  const std::string lower = text::ascii_lower(content_type);
  std::string_view rest(lower);
  for (std::size_t semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    std::string_view param = rest.substr(0, rest.find(';'));
    param = text::trim(param);
    if (!param.starts_with("charset")) continue;
    param.remove_prefix(7);
    param = text::trim(param);
    if (!param.starts_with('=')) continue;
    param.remove_prefix(1);
    param = text::trim(param);
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"')
      param = param.substr(1, param.size() - 2);
    return std::string(param);
  }
  return {};
}

/// `body` converted from `charset` to UTF-8 with iconv; nothing when the
/// charset is unknown to iconv.
std::optional<std::string> convert_with_iconv(const std::string& charset, std::string_view body) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  std::string input(body);
  char* in = input.data();
  std::size_t in_left = input.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof(buffer);
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An invalid or incomplete sequence: one replacement character for the
    // byte, then go on after it.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_body_text(const http::Headers& headers, std::string_view body) {
  const auto content_type = headers.find("content-type");
  const std::string charset = content_type ? charset_of(*content_type) : std::string();
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return text::utf8_lossy(body);
  if (auto converted = convert_with_iconv(charset, body)) return *std::move(converted);
  return text::utf8_lossy(body);
}

}  // namespace kelvane::client
