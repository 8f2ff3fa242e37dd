/*
 * Reads a response body into one string while holding it to `kMaxAnswerBytes`: the announced
 * length is checked before the first piece is awaited, and the received bytes are counted before
 * each append.
 */
#include "client/transport/answer_limit.hpp"

#include <fmt/core.h>

#include <charconv>
#include <optional>

#include "text/unicode.hpp"

namespace kelvane::client {

namespace {

// The length a "content-length" header announces; nothing when absent or
// not a plain decimal number.
std::optional<std::size_t> announced_length(const http::Headers& headers) {
  const auto value = headers.find("content-length");
  if (!value) return std::nullopt;
  const std::string_view digits = text::trim(*value);
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // Text after the digits, as in "12abc", and a value too large for `size_t` both count as no
  // length; the body is then bounded by the read loop alone.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return length;
}

}  // namespace

Error answer_too_large(std::string_view url) {
  return Error(fmt::format("answer from {} is larger than {} MiB", url, kMaxAnswerBytes >> 20),
               AnswerTooLarge{});
}

bool is_answer_too_large(const Error& e) { return e.find<AnswerTooLarge>() != nullptr; }

std::string read_bounded_body(http::ResponseStream& stream, std::string_view url, http::WaitLimit piece_wait,
                              std::stop_token stop) {
  if (const auto length = announced_length(stream.headers()); length && *length > kMaxAnswerBytes)
    throw answer_too_large(url);
  std::string body;
  while (std::optional<std::string> piece = stream.next_piece(piece_wait, stop)) {
    // The subtraction cannot wrap, because `body` never grows past the limit; a body of exactly 16
    // MiB still passes.
    if (piece->size() > kMaxAnswerBytes - body.size()) throw answer_too_large(url);
    body += *piece;
  }
  return body;
}

}  // namespace kelvane::client
