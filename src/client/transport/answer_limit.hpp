#pragma once
// The bound on what is read of one answer of the hosted service: 16 MiB of
// a whole body, or of one event of a streamed chat reply. Past it the call
// fails with "answer from {url} is larger than 16 MiB" and nothing of the
// answer is kept, so a broken or hostile service cannot fill the memory.

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/http_client.hpp"

namespace kelvane::client {

inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;

/// Carried by the error of an answer past `kMaxAnswerBytes`. Such a call
/// is never tried again: the same answer would come back.
struct AnswerTooLarge : ErrorMarker {};

/// "answer from {url} is larger than 16 MiB", carrying `AnswerTooLarge`.
Error answer_too_large(std::string_view url);
bool is_answer_too_large(const Error& e);

/// The rest of `stream`'s body, each piece awaited at most `piece_wait`.
/// Throws `answer_too_large(url)` as soon as the body passes
/// `kMaxAnswerBytes`, or before reading when its "content-length" says it
/// will; otherwise as `ResponseStream::next_piece`.
std::string read_bounded_body(http::ResponseStream& stream, std::string_view url, http::WaitLimit piece_wait,
                              std::stop_token stop);

}  // namespace kelvane::client
