#pragma once
// Turning what one streamed chat-completion attempt gathered into the
// assistant reply: nameless and repeated tool calls dropped, debris after JSON arguments
// trimmed, calls whose arguments fit another offered tool better retargeted,
// echoed or enveloped text cleaned, and, when the reply has no structured
// call, a call written into the text recovered (recovery/tool_call_recovery.hpp).
// Every repair is recorded in the reply with its fixed detail text.
//
// Also the pieces the streaming code uses while a reply is still arriving:
// the text classifier for the draft, display normalisation of the calls, and
// the predicates for finishing early or retrying. Pure computation on values
// in memory; uses the chat model, the protocol records and the JSON helpers.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/streamed_assistant_response.hpp"
#include "client/streaming/streamed_reply.hpp"
#include "protocol/protocol_recovery.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client {

/// The message of the retryable failure of an attempt whose reply stopped
/// right after the opening of a bracketed tool call.
inline constexpr std::string_view kPartialToolPrefixMessage =
    "stream ended after an incomplete bracketed tool-call prefix";

/// The message of the retryable failure of an attempt whose body ended
/// with neither a finish reason nor the end marker.
inline constexpr std::string_view kStreamCutShortMessage = "stream ended before the answer was complete";

/// How reply text relates to the tool calls of the same reply.
struct NormalizedStreamedContent {
  enum class Kind {
    /// Ordinary text: the input itself, unchanged (not copied here).
    Plain,
    /// May still become a tool call or an envelope; nothing of it is shown.
    Withheld,
    /// Only repeats the tool calls; dropped.
    ToolCallEcho,
    /// A JSON envelope; `text` is its decoded "content" string.
    Envelope,
  };
  Kind kind = Kind::Plain;
  std::string text;  // only for Envelope

  /// The text to show for `content` (the classified input): the input for
  /// Plain, the decoded text for Envelope, empty otherwise.
  std::string_view shown(std::string_view content) const {
    return kind == Kind::Plain      ? content
           : kind == Kind::Envelope ? std::string_view(text)
                                    : std::string_view();
  }
  bool operator==(const NormalizedStreamedContent&) const = default;
};

/// The outcome of finalising one attempt.
struct FinalizedStreamAttempt {
  StreamedAssistantResponse response;
  /// The calls were recovered from the reply text: the caller reports a copy
  /// of `response.tool_calls` once, as a `ToolCalls` event.
  bool tool_calls_extracted = false;
  /// The reply has no call and no finish reason and its text is only the
  /// opening of a bracketed tool call: the attempt fails instead, as a
  /// retryable `PartialToolPrefix` failure with `kPartialToolPrefixMessage`,
  /// and `response` is discarded.
  bool partial_tool_prefix = false;
};

/// Finalises one attempt against the tool definitions offered with the
/// request. A call whose id repeats an earlier call of the reply is dropped
/// (the first stays); a call recovered from the text gets a fresh id
/// (`new_tool_call_id`). Each call's arguments are parsed at most once here
/// (not at all when the stream already did).
FinalizedStreamAttempt finalize_stream_attempt(StreamedReply reply,
                                               std::span<const vesk_core::models::ChatToolDefinition> tools);

/// `trim_trailing_tool_arguments` applied to every call; a call whose
/// arguments change gets a "trailing_tool_arguments_trimmed" record.
std::vector<vesk_core::models::ChatToolCall> sanitize_streamed_tool_call_arguments(
    std::vector<vesk_core::models::ChatToolCall> calls,
    std::vector<protocol::ProtocolRecoveryEvent>& recoveries);

/// The text unchanged when it is one JSON value; else the complete object or
/// array it starts with (after white space), without what follows; else
/// nothing.
std::optional<std::string> trim_trailing_tool_arguments(std::string_view arguments);

/// One call per input call, each renamed to a better-fitting offered tool
/// when its arguments object misses a required field of its own tool;
/// records each retarget when `recoveries` is given.
std::vector<vesk_core::models::ChatToolCall> normalize_tool_calls_against_schema(
    std::vector<vesk_core::models::ChatToolCall> calls,
    std::span<const vesk_core::models::ChatToolDefinition> tools,
    std::vector<protocol::ProtocolRecoveryEvent>* recoveries);
std::vector<vesk_core::models::ChatToolCall> normalize_tool_calls_for_display(
    std::vector<vesk_core::models::ChatToolCall> calls,
    std::span<const vesk_core::models::ChatToolDefinition> tools);
std::vector<vesk_core::models::ChatToolCall> normalize_tool_calls_for_execution(
    std::vector<vesk_core::models::ChatToolCall> calls,
    std::span<const vesk_core::models::ChatToolDefinition> tools,
    std::vector<protocol::ProtocolRecoveryEvent>& recoveries);

/// The merged calls of a reply still streaming, normalised for display.
/// Arguments are parsed only once they form a complete object, and then
/// only once, so calling this after every fragment stays linear.
std::vector<vesk_core::models::ChatToolCall> normalize_tool_calls_for_display(
    StreamedReply& reply, std::span<const vesk_core::models::ChatToolDefinition> tools);

/// The name a call still streaming is shown under: its own, or that of the
/// offered tool its arguments fit better once they form a complete object.
/// Scans only the arguments added since the last look.
std::string_view display_tool_name(AccumulatedToolCall& call,
                                   std::span<const vesk_core::models::ChatToolDefinition> tools);

/// True when every required argument name of `tool` is a key of `arguments`
/// (a tool without parameters takes only an empty object).
bool tool_arguments_satisfy_required_fields(const nlohmann::json& arguments,
                                            const vesk_core::models::ChatToolDefinition& tool);

/// The content to keep: unchanged, emptied (withheld or an echo of the
/// calls) or the envelope's text; echo and envelope are recorded.
std::string sanitize_streamed_tool_call_content(std::string content,
                                                std::span<const vesk_core::models::ChatToolCall> calls,
                                                std::vector<protocol::ProtocolRecoveryEvent>& recoveries);

/// Classifies reply text against the reply's tool calls. Cheap for ordinary
/// text (decided by its first non-blank character), so the streaming code
/// may ask after every delta.
NormalizedStreamedContent normalize_streamed_assistant_content(
    std::string_view content, std::span<const vesk_core::models::ChatToolCall> calls);

/// True when the text (fence removed, leading blanks skipped) opens with
/// "[tool" or "<tool", ignoring case and ASCII blanks within its first 32
/// characters.
bool looks_like_bracket_tool_call_prefix(std::string_view text);

/// No tool calls, no finish reason, and content that opens a bracketed call.
bool should_retry_partial_tool_call_response(const StreamedAssistantResponse& response);

/// Whether a stream that still delivers bytes but no reply data should be
/// finished now: never without output; after min(timeout, 15 s) once a tool
/// call or finish reason arrived, min(timeout, 8 s) for a bracketed prefix,
/// else after the timeout itself.
bool should_finalize_after_semantic_stall(std::chrono::nanoseconds elapsed,
                                          std::chrono::nanoseconds stream_timeout, bool has_output,
                                          bool has_tool_calls_or_finish, bool bracket_prefix);

}  // namespace kelvane::client
