#pragma once
// The records one streamed chat-completion chunk is read into. Only read,
// by the strict record rules: undeclared keys skipped, a declared key twice
// refused, the positional (array) form accepted, nothing after the value.
// Two keys that common servers leave out may be missing: a choice without
// "delta" has an empty one, and a tool-call piece without "index" says so
// (the merge decides where it belongs). A null is still refused for both.
// The reasoning texts of a delta are read leniently: servers differ in
// what else they put there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/data.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::protocol {

struct ChunkToolFunction {
  std::optional<std::string> name;
  /// A fragment of the arguments' JSON text, to be concatenated.
  std::optional<std::string> arguments;

  bool operator==(const ChunkToolFunction&) const = default;
};

struct ChunkToolCall {
  /// Which tool call of the answer this piece belongs to; absent when the
  /// server sent no index.
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<vesk_core::models::ChatToolType> type;
  std::optional<ChunkToolFunction> function;
  /// Server data to send back with the call (any JSON value).
  std::optional<json::Data> extra_content{};

  bool operator==(const ChunkToolCall&) const = default;
};

struct ChunkDelta {
  std::optional<std::string> content;
  std::optional<std::vector<ChunkToolCall>> tool_calls;
  /// Pieces of the model's reasoning, under either name servers use; a
  /// value that is not a text counts as none.
  std::optional<std::string> reasoning_content{};
  std::optional<std::string> reasoning{};

  bool operator==(const ChunkDelta&) const = default;
};

struct ChunkChoice {
  /// Empty when the choice has no "delta".
  ChunkDelta delta;
  std::optional<std::string> finish_reason;

  bool operator==(const ChunkChoice&) const = default;
};

struct ChatCompletionChunk {
  std::vector<ChunkChoice> choices;

  bool operator==(const ChatCompletionChunk&) const = default;
};

/// Reads the whole data text of one event as a chunk; throws `Error` with the
/// reader's message when the text is not a chunk.
ChatCompletionChunk read_chat_completion_chunk(std::string_view text);

}  // namespace kelvane::protocol
