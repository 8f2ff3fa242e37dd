/*
 * Escapes text for URLs and resolves and compares URLs with libcurl's URL parser. Both encoders
 * share one byte-wise routine, which needs no libcurl. The other two functions parse into an owned
 * handle and read parts back as copied strings, so no libcurl memory reaches the caller. A failed
 * parse comes back as an empty result or false.
 */
#include "http/url.hpp"

#include <memory>

#include "http/curl_library.hpp"
#include "http/headers.hpp"

namespace kelvane::http {

using detail::curl;

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text, bool encode_dots) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The loop variable is unsigned so that bytes from 0x80 up give table indexes 0 to 15; "/"
    // (0x2F) becomes "%2F".
    if (is_unreserved(c) && !(encode_dots && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* s) const { curl().free(s); }
};

// Without flags libcurl guesses no scheme, so "example.com/x" yields a null handle.
UrlHandle parse(std::string_view url) {
  UrlHandle handle(curl().url());
  if (!handle) return nullptr;
  if (curl().url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return nullptr;
  return handle;
}

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl().url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // Owned before the copy, so libcurl's own free releases the buffer even if building the string
  // throws.
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  // ".." becomes "%2E%2E", while "a.b" keeps its dot and empty text stays empty.
  bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  return percent_encode(text, only_dots);
}

std::string encode_query_component(std::string_view text) { return percent_encode(text, false); }

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle url = parse(base);
  if (!url) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it relative to that one.
  if (curl().url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return get_part(url.get(), CURLUPART_URL, 0);
}

bool same_origin(std::string_view a, std::string_view b) {
  UrlHandle ua = parse(a);
  UrlHandle ub = parse(b);
  if (!ua || !ub) return false;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    auto pa = get_part(ua.get(), part, CURLU_DEFAULT_PORT);
    auto pb = get_part(ub.get(), part, CURLU_DEFAULT_PORT);
    if (!pa || !pb || !equals_ignore_ascii_case(*pa, *pb)) return false;
  }
  return true;
}

}  // namespace kelvane::http
