/*
 * Turns the data text of one streamed chat event into a ChatCompletionChunk. The record reader
 * follows the field tables below from the chunk through its choices and deltas to the tool-call
 * pieces, and two local codecs take over for the index and the reasoning texts. No state is kept
 * between calls, so joining the fragments of several chunks is left to the caller.
 */
#include "protocol/chat_stream_chunk.hpp"

#include "json/record.hpp"
#include "vesk_core/models/chat_message_json.hpp"

namespace kelvane::protocol {
namespace {

// An index that may be missing but, when given, must be an unsigned
// integer: null is refused as the integer reader refuses it.
struct PresentIndexCodec {
  void read(json::Value& v, std::optional<std::uint64_t>& out, const json::ReadContext& cx) const {
    // The integer reader needs an existing number to write into, so the optional is filled first.
    // An absent key leaves the field empty, which keeps "no index" apart from index 0.
    out.emplace();
    json::IntCodec<std::uint64_t>{}.read(v, *out, cx);
  }
  void write(std::string& out, const std::optional<std::uint64_t>& index) const {
    if (index) {
      json::IntCodec<std::uint64_t>{}.write(out, *index);
    } else {
      json::append_null(out);
    }
  }
};

// A text that may be anything else too: only a string is kept.
struct LenientTextCodec {
  void read(json::Value& v, std::optional<std::string>& out, const json::ReadContext&) const {
    if (v.is_string()) {
      // The text is moved out of the parsed value, which must not be read for it again. An empty
      // string is still a string and gives a present, empty text.
      out = std::move(v.as_string());
    } else {
      // Clears whatever the target held, so {"reasoning":{"a":1}} reads as no reasoning and does
      // not fail the chunk.
      out.reset();
    }
  }
  void write(std::string& out, const std::optional<std::string>& text) const {
    if (text) {
      json::append_string(out, *text);
    } else {
      json::append_null(out);
    }
  }
};

}  // namespace
}  // namespace kelvane::protocol

// --- JSON field tables ---

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ChunkToolFunction> {
  static constexpr std::string_view name = "ChunkToolFunction";
  static constexpr auto fields() {
    using R = kelvane::protocol::ChunkToolFunction;
    // Records may also arrive as arrays read by position, so the order of entries in these tables
    // is part of the format.
    return field_list(field("name", &R::name), field("arguments", &R::arguments));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ChunkToolCall> {
  static constexpr std::string_view name = "ChunkToolCall";
  static constexpr auto fields() {
    using R = kelvane::protocol::ChunkToolCall;
    return field_list(field("index", &R::index, kelvane::protocol::PresentIndexCodec{}), field("id", &R::id),
                      field("type", &R::type), field("function", &R::function),
                      field("extra_content", &R::extra_content));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ChunkDelta> {
  static constexpr std::string_view name = "ChunkDelta";
  static constexpr auto fields() {
    using R = kelvane::protocol::ChunkDelta;
    return field_list(
        field("content", &R::content), field("tool_calls", &R::tool_calls),
        field("reasoning_content", &R::reasoning_content, kelvane::protocol::LenientTextCodec{}),
        field("reasoning", &R::reasoning, kelvane::protocol::LenientTextCodec{}));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ChunkChoice> {
  static constexpr std::string_view name = "ChunkChoice";
  static constexpr auto fields() {
    using R = kelvane::protocol::ChunkChoice;
    // With the default, a choice such as {"finish_reason":"stop"} still reads, with no content and
    // no tool calls.
    return field_list(field("delta", &R::delta).defaulted(), field("finish_reason", &R::finish_reason));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ChatCompletionChunk> {
  static constexpr std::string_view name = "ChatCompletionChunk";
  static constexpr auto fields() {
    using R = kelvane::protocol::ChatCompletionChunk;
    return field_list(field("choices", &R::choices));
  }
};

namespace kelvane::protocol {

ChatCompletionChunk read_chat_completion_chunk(std::string_view text) {
  return json::read_record<ChatCompletionChunk>(text);
}

}  // namespace kelvane::protocol
