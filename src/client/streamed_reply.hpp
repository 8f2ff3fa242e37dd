#pragma once
// What one streamed chat-completion attempt has gathered: the reply text,
// the tool calls merged from their fragments by stream index, and the finish
// reason. The streaming code fills a `StreamedReply` as chunks arrive; the
// finaliser (stream_finalize.hpp) turns it into the assistant reply.
//
// Argument texts grow by appending only. Each call keeps a scan of its
// argument text that advances over the new bytes only, so finding out
// whether the arguments are one complete JSON object costs nothing per
// fragment beyond the fragment itself, and the arguments are parsed at most
// once, when they first form a complete object.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/chat_stream_chunk.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client {

/// Incremental structural scan of a growing JSON text: brackets, strings and
/// escapes only; the values inside are judged by a real parse, done once.
class JsonTextScan {
 public:
  /// The parsed object when `text` (the whole text so far, which must extend
  /// the text seen before) is exactly one JSON object; otherwise nullptr.
  /// Scans only the bytes added since the last call; parses at most once
  /// per complete object.
  const nlohmann::json* complete_object(std::string_view text);

  /// Takes the parsed object out (for a final use); nothing when there is
  /// none for `text`.
  std::optional<nlohmann::json> take_object(std::string_view text);

  /// True when `text` is provably not one complete JSON object or array with
  /// only JSON white space around it (it is unfinished, not a container, or
  /// has characters after its end). False means it may be one.
  bool cannot_be_container(std::string_view text);

 private:
  enum class State : std::uint8_t { Leading, Inside, Done, NotContainer, Broken };
  void advance(std::string_view text);

  State state_ = State::Leading;
  bool in_string_ = false;
  bool escaped_ = false;
  char first_ = 0;
  std::size_t scanned_ = 0;
  std::string open_;  // the brackets open at the scan position
  bool parse_tried_ = false;
  std::optional<nlohmann::json> parsed_;
};

/// One tool call as merged from its fragments.
struct AccumulatedToolCall {
  std::uint64_t index = 0;
  vesk_core::models::ChatToolCall call;
  /// Scan of `call.function.arguments`; kept in step lazily.
  JsonTextScan arguments_scan;
};

struct StreamedReply {
  /// The content deltas, appended in arrival order.
  std::string content;
  /// Ascending stream index.
  std::vector<AccumulatedToolCall> tool_calls;
  /// The last finish reason reported.
  std::optional<std::string> finish_reason;

  /// Merges the tool-call fragments of one delta, in order: a new index
  /// starts a call with the fragment's id or "call_{index}"; a fragment's id
  /// replaces the call's id (also an empty one), its name replaces the name,
  /// its argument text is appended.
  void merge_tool_calls(std::vector<protocol::ChunkToolCall> fragments);

  /// Copies of the merged calls, in ascending index order.
  std::vector<vesk_core::models::ChatToolCall> calls() const;
};

}  // namespace kelvane::client
