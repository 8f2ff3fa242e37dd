#include "client/transport/response_text.hpp"

#include <iconv.h>
#include <string.h>

#include <cerrno>
#include <utility>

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

void redact_key(std::string& text, std::string_view key) {
  if (key.empty() || text.size() < key.size()) return;
  constexpr std::string_view kRedacted = "[redacted]";
  const char* found = static_cast<const char*>(::memmem(text.data(), text.size(), key.data(), key.size()));
  if (found == nullptr) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (found != nullptr) {
    const auto at = static_cast<std::size_t>(found - text.data());
    out.append(text, from, at - from);
    out += kRedacted;
    from = at + key.size();
    found =
        static_cast<const char*>(::memmem(text.data() + from, text.size() - from, key.data(), key.size()));
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

void redact_key_in_json(std::string& text, std::string_view key) {
  if (key.empty() || ::memmem(text.data(), text.size(), key.data(), key.size()) == nullptr) return;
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
