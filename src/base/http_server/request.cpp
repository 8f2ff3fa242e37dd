/*
 * Takes apart the raw request target and decodes its parts. raw_path and raw_query return views
 * into the target, parse_query splits such a query and decodes each piece through percent_decode,
 * and path_param searches the pairs the router stored. Splitting comes before decoding throughout,
 * so an escaped delimiter stays data.
 */
#include "http_server/request.hpp"

#include "error/error.hpp"
#include "text/unicode.hpp"

namespace kelvane::http_server {
namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_query_piece(std::string_view piece) {
  std::string out;
  if (!percent_decode(piece, true, out)) throw Error("invalid percent-encoding in query string");
  if (!text::is_valid_utf8(out)) throw Error("query string is not valid UTF-8");
  return out;
}

}  // namespace

// The output is cleared first, so `out` must not own the bytes that `in` views.
bool percent_decode(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: for "%4", i + 2 is 2 and the size is 2, so it is
      // refused.
      if (i + 2 >= in.size()) return false;
      int hi = hex_digit_value(in[i + 1]);
      int lo = hex_digit_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

QueryPairs parse_query(std::string_view raw) {
  QueryPairs pairs;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // After the last piece `raw` becomes empty, which ends the loop; a trailing '&' therefore adds
    // no pair.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    // Just the first '=' separates, so "a=b=c" gives key "a" and value "b=c".
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(decode_query_piece(key), decode_query_piece(value));
  }
  return pairs;
}

std::string_view Request::raw_path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::raw_query() const {
  std::string_view t = target;
  std::size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// The view points into path_params and dies when that vector changes.
std::string_view Request::path_param(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace kelvane::http_server
