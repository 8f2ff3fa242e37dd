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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "protocol/chat_stream_chunk.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client {

/// What the finaliser needs of an argument text that is one JSON value:
/// whether it is an object, and its keys. Values are checked, never kept.
struct ArgumentsShape {
  bool is_object = false;
  /// Sorted, without repeats (of two equal keys the later wins, so the set
  /// of keys is what a parsed value would hold).
  std::vector<std::string> keys;

  bool has_key(std::string_view key) const;
  bool operator==(const ArgumentsShape&) const = default;
};

/// The shape of `text` when it is exactly one JSON value (RFC 8259, JSON
/// white space around it, no byte-order mark, nesting limited as for all
/// JSON from outside); nothing otherwise. Builds no tree.
std::optional<ArgumentsShape> arguments_shape(std::string_view text);

/// Incremental structural scan of a growing JSON text: brackets, strings and
/// escapes only; the values inside are judged by a real parse, done once.
class JsonTextScan {
 public:
  /// The shape of `text` (the whole text so far, which must extend the text
  /// seen before) when it is exactly one JSON object; otherwise nullptr.
  /// Scans only the bytes added since the last call; checks the values at
  /// most once per complete object.
  const ArgumentsShape* complete_object(std::string_view text);

  /// True when `text` is provably not one complete JSON object or array with
  /// only JSON white space around it (it is unfinished, not a container, or
  /// has characters after its end). False means it may be one.
  bool cannot_be_container(std::string_view text);

  /// The byte position of the bracket that closed the object or array that
  /// `text` starts with (after JSON white space), when the scan has seen it
  /// close; nothing otherwise (also when the text starts otherwise).
  std::optional<std::size_t> first_container_end(std::string_view text);

 private:
  enum class State : std::uint8_t { Leading, Inside, Done, NotContainer, Broken };
  void advance(std::string_view text);

  State state_ = State::Leading;
  bool in_string_ = false;
  bool escaped_ = false;
  char first_ = 0;
  std::size_t scanned_ = 0;
  std::size_t container_end_ = 0;  // valid once Done was reached
  bool closed_ = false;
  std::string open_;  // the brackets open at the scan position
  bool parse_tried_ = false;
  std::optional<ArgumentsShape> shape_;
};

/// One tool call as merged from its fragments.
struct AccumulatedToolCall {
  /// The stream index it was merged under (one past the highest so far for
  /// a call started without one). Several calls share an index when a
  /// server sends parallel calls under one.
  std::uint64_t index = 0;
  vesk_core::models::ChatToolCall call;
  /// Scan of `call.function.arguments`; kept in step lazily.
  JsonTextScan arguments_scan;
};

/// A fresh id for a call that arrived without one: 9 random letters and
/// digits (the one form every service accepts), so that it names no other
/// call of the session.
std::string new_tool_call_id();

struct StreamedReply {
  /// The content deltas, appended in arrival order.
  std::string content;
  /// Ascending stream index.
  std::vector<AccumulatedToolCall> tool_calls;
  /// The last finish reason reported.
  std::optional<std::string> finish_reason;
  /// The reasoning deltas, appended in arrival order, under the name they
  /// came by.
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  /// Position in `tool_calls` of the call the last fragment went to.
  std::optional<std::size_t> last_merged;
  /// The ids made up here for calls the server has sent no id for yet.
  std::unordered_set<std::string> made_up_ids;

  /// Merges the tool-call fragments of one delta, in order. A fragment
  /// belongs to the latest call under its index; without an index, to the
  /// call the previous fragment went to. It starts a new call instead when
  /// there is none, or when it carries an id other than the one that call
  /// got from the server. A new call takes the fragment's id or a fresh one
  /// (`new_tool_call_id`); an id arriving for a call that had none replaces
  /// the made-up one; an empty id counts as none. A name replaces the name;
  /// argument text is appended.
  void merge_tool_calls(std::vector<protocol::ChunkToolCall> fragments);

  /// Where one fragment went: the call's position in `tool_calls`, whether
  /// it started that call, and whether it carried a name.
  struct Merged {
    std::size_t position = 0;
    bool added = false;
    bool named = false;
  };
  /// Merges one fragment as `merge_tool_calls` does.
  Merged merge_tool_call(protocol::ChunkToolCall fragment);

  /// Copies of the merged calls, in ascending index order.
  std::vector<vesk_core::models::ChatToolCall> calls() const;
};

}  // namespace kelvane::client
