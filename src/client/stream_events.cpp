#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "client/stream_chunk_outcome.hpp"
#include "error/error.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {

ToolCallNames::ToolCallNames(std::vector<std::string> names)
    : list_(std::make_shared<const std::vector<std::string>>(std::move(names))), size_(list_->size()) {}

ToolCallNames::ToolCallNames(std::initializer_list<std::string> names)
    : ToolCallNames(std::vector<std::string>(names)) {}

std::vector<std::string> ToolCallNames::to_vector() const {
  if (size_ == 0) return {};
  return std::vector<std::string>(list_->begin(), list_->begin() + static_cast<std::ptrdiff_t>(size_));
}

bool ToolCallNames::operator==(const ToolCallNames& other) const {
  if (size_ != other.size_) return false;
  if (size_ == 0 || list_ == other.list_) return true;
  return std::equal(list_->begin(), list_->begin() + static_cast<std::ptrdiff_t>(size_),
                    other.list_->begin());
}

bool ToolCallNames::operator==(const std::vector<std::string>& other) const {
  if (size_ != other.size()) return false;
  return size_ == 0 || std::equal(other.begin(), other.end(), list_->begin());
}

void ToolCallNames::Builder::own() {
  // A report holds the list: it keeps what it was given.
  if (list_.use_count() > 1) list_ = std::make_shared<std::vector<std::string>>(*list_);
}

void ToolCallNames::Builder::insert(std::size_t at, std::string name) {
  if (at != list_->size()) own();
  list_->insert(list_->begin() + static_cast<std::ptrdiff_t>(at), std::move(name));
}

void ToolCallNames::Builder::set(std::size_t at, std::string name) {
  own();
  (*list_)[at] = std::move(name);
}

namespace {

/// The member `key` of an object value (the last one when repeated, as a
/// JSON object keeps the later of two equal keys); nullptr otherwise.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : v.as_object()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

/// A string member, trimmed; nothing when absent, not a string or blank.
std::optional<std::string> text_field(const json::Value& frame, std::string_view key) {
  const json::Value* v = member(frame, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(v->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

/// A non-negative integer member up to `max`; nothing for another type, a
/// sign, a fraction or a larger value.
std::optional<std::uint64_t> unsigned_field(const json::Value& frame, std::string_view key,
                                            std::uint64_t max) {
  const json::Value* v = member(frame, key);
  if (v == nullptr || v->kind() != json::Kind::UInt || v->as_uint() > max) return std::nullopt;
  return v->as_uint();
}

std::optional<std::uint32_t> u32_field(const json::Value& frame, std::string_view key) {
  const auto v = unsigned_field(frame, key, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

Error not_a_frame(std::string_view payload) {
  return Error(fmt::format("parse SSE chat chunk: {}", payload));
}

bool says_still_queued(std::string_view message) {
  const std::string lower = text::ascii_lower(message);
  return lower.find("status queued") != std::string::npos ||
         lower.find("request ended with status queued") != std::string::npos ||
         lower.find("still queued") != std::string::npos;
}

// A chunk of the chat-completions form that carries no "choices" (servers
// send the usage so at the end of a stream): it names itself a chunk or
// carries the usage.
bool is_chunk_without_choices(const json::Value& value) {
  if (!value.is_object() || member(value, "choices") != nullptr) return false;
  if (member(value, "usage") != nullptr) return true;
  const json::Value* object = member(value, "object");
  return object != nullptr && object->is_string() && object->as_string().starts_with("chat.completion");
}

// What a stream's error member says: its message (also under a nested
// "error"), a text as it is, or else the member written as JSON.
std::string stream_error_message(const json::Value& error) {
  if (error.is_string()) {
    const std::string_view trimmed = text::trim(error.as_string());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto message = text_field(error, "message")) return *std::move(message);
  if (const json::Value* inner = member(error, "error"); inner != nullptr && inner != &error) {
    if (inner->is_string() || member(*inner, "message") != nullptr) return stream_error_message(*inner);
  }
  std::string written;
  json::append_value(written, error);
  return written;
}

// The payload as a chunk of the reply, or nothing when it is another frame
// (progress, an error, a usage report), which the caller judges next. The
// chunk reader has no answer short of throwing; its reason is not wanted
// here, only whether the payload is a chunk.
std::optional<protocol::ChatCompletionChunk> chunk_if_valid(std::string_view payload) {
  try {
    return protocol::read_chat_completion_chunk(payload);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

StreamChunkOutcome::StreamError parse_stream_error_event(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (const std::optional<json::Value> error = json::parse_if_valid(trimmed)) {
    return StreamChunkOutcome::StreamError{stream_error_message(*error)};
  }
  // Not JSON: the text is the message.
  return StreamChunkOutcome::StreamError{std::string(trimmed)};
}

StreamChunkOutcome parse_stream_chat_chunk(std::string_view payload) {
  // A chunk that carries an error is the error (OpenRouter ends a failed
  // stream with both and a finish reason of "error"). Inside the reply's
  // strings every quote is escaped, so only a member can spell "error"
  // between bare quotes, and other chunks are read once.
  const bool may_hold_error = payload.find("\"error\"") != std::string_view::npos;
  if (!may_hold_error) {
    if (auto chunk = chunk_if_valid(payload))
      return StreamChunkOutcome{StreamChunkOutcome::Chunk{*std::move(chunk)}};
  }

  json::Value value;
  try {
    value = json::parse(payload);
  } catch (const Error& e) {
    Error out = e;
    out.context(fmt::format("parse SSE chat chunk: {}", payload));
    throw out;
  }

  if (const json::Value* error = member(value, "error"); error != nullptr && !error->is_null()) {
    std::string message = stream_error_message(*error);
    if (says_still_queued(message))
      return StreamChunkOutcome{StreamChunkOutcome::QueuedError{std::move(message)}};
    return StreamChunkOutcome{StreamChunkOutcome::StreamError{std::move(message)}};
  }
  if (may_hold_error) {
    if (auto chunk = chunk_if_valid(payload))
      return StreamChunkOutcome{StreamChunkOutcome::Chunk{*std::move(chunk)}};
  }

  const json::Value* frame = member(value, "kelvane_progress");
  if (frame == nullptr) frame = member(value, "progress");
  if (frame == nullptr) frame = &value;

  StreamProgress progress;
  progress.request_id = text_field(*frame, "request_id");
  progress.status = text_field(*frame, "request_status");
  if (!progress.status) progress.status = text_field(*frame, "status");
  progress.queue_summary = text_field(*frame, "queue_summary");
  if (!progress.queue_summary) progress.queue_summary = text_field(*frame, "queue_reason");
  progress.milestone = text_field(*frame, "milestone");
  progress.retry_count = u32_field(*frame, "retry_count");
  progress.attempt = u32_field(*frame, "attempt");
  progress.max_retries = u32_field(*frame, "max_retries");
  progress.next_delay_ms = unsigned_field(*frame, "next_delay_ms", std::numeric_limits<std::uint64_t>::max());

  if (auto message = text_field(*frame, "message")) {
    progress.message = *std::move(message);
  } else if (progress.queue_summary) {
    progress.message = *progress.queue_summary;
  } else if (progress.status) {
    progress.message = fmt::format("request status: {}", *progress.status);
  } else if (progress.milestone) {
    progress.message = fmt::format("progress: {}", *progress.milestone);
  } else if (is_chunk_without_choices(value)) {
    // A usage-only chunk: nothing of the reply in it.
    return StreamChunkOutcome{StreamChunkOutcome::Chunk{}};
  } else {
    throw not_a_frame(payload);
  }
  return StreamChunkOutcome{StreamChunkOutcome::Progress{std::move(progress)}};
}

}  // namespace kelvane::client
