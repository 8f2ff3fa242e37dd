#pragma once
// One attempt of a streamed chat completion, from the bytes of the response
// body to the finished reply, without any HTTP: the body pieces are decoded
// as UTF-8 (a character split between two pieces is carried over), framed
// into event payloads, decoded, and gathered into a `StreamedReply`; the
// caller's callback sees the draft as it grows, the tool calls as they take
// shape and the service's progress frames. The attempt ends at "[DONE]", at
// a finish reason or at a semantic stall, and is then finalised
// (stream_finalize.hpp); a body that ends before either, or a stream error
// (an error member in a payload, an "error:" event), fails it.
//
// Work per piece is proportional to the piece: the frame buffer is never
// rescanned, the draft is compared by length while it only grows, tool
// arguments are scanned incrementally by the reply accumulator and never
// copied while they stream, and the calls' names are reported only when
// they change.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/stream_events.hpp"
#include "client/streamed_assistant_response.hpp"
#include "client/streaming/sse_events.hpp"
#include "client/streaming/streamed_reply.hpp"
#include "text/unicode.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client {

/// The draft last reported to the callback. While the reply is ordinary
/// text the draft is a prefix of the content and only its length is kept.
class ReportedDraft {
 public:
  /// The draft as text; `content` is the reply text it was reported from.
  std::string_view view(std::string_view content) const {
    return is_content_prefix_ ? content.substr(0, prefix_len_) : std::string_view(other_);
  }
  void set_content_prefix(std::size_t len) {
    is_content_prefix_ = true;
    prefix_len_ = len;
    other_.clear();
  }
  void set_other(std::string_view text) {
    if (text.empty()) return set_content_prefix(0);
    is_content_prefix_ = false;
    other_.assign(text);
  }
  bool is_content_prefix() const { return is_content_prefix_; }
  std::size_t prefix_len() const { return prefix_len_; }

 private:
  bool is_content_prefix_ = true;
  std::size_t prefix_len_ = 0;
  std::string other_;
};

/// Reports the draft for `content` (the whole reply text so far, which only
/// grows within an attempt) against the calls merged so far: nothing when
/// the text to show is unchanged, `Delta` with the new end when it extends
/// the last draft, otherwise `DraftSync` with the whole text (empty when the
/// text turns out to be withheld or an echo of the calls).
void emit_sanitized_content_delta(std::string_view content,
                                  std::span<const vesk_core::models::ChatToolCall> calls,
                                  ReportedDraft& last_reported, const StreamChatCallback& on_event);

class ChatStreamAttempt {
 public:
  using Clock = std::chrono::steady_clock;

  /// `tools` must outlive the attempt; `time_limit` is the call's T (the
  /// upper bound of the stall thresholds); `now` starts the activity clock;
  /// `sent_key`, the key the request carried, is redacted from every
  /// payload that is not a chunk of the reply before it is read.
  ChatStreamAttempt(std::span<const vesk_core::models::ChatToolDefinition> tools,
                    const StreamChatCallback& on_event, std::chrono::nanoseconds time_limit,
                    Clock::time_point now, std::string_view sent_key = {});

  /// Handles one body piece that arrived at `now`. Returns the reply when
  /// the attempt ends with this piece. Throws `Error`: a payload that cannot
  /// be decoded, an error frame of the service or an "error:" event (a
  /// still-queued one carrying a `RetryableStreamError`), a reply that stops after a bracketed
  /// tool-call prefix (retryable), or an event over the framing cap or a
  /// reply whose text and tool-call arguments together pass the answer
  /// limit (both carrying `AnswerTooLarge`).
  std::optional<StreamedAssistantResponse> push_piece(std::string_view bytes, Clock::time_point now);

  /// Whether an event (a data payload or an error) has been read.
  bool has_seen_event() const { return seen_event_; }

  /// The body ended: "stream ended with incomplete SSE buffer" when more
  /// than white space is left unframed; a retryable `TransientHttp` failure
  /// with `kStreamCutShortMessage` (after clearing a reported draft) when no
  /// finish reason came; else the reply.
  StreamedAssistantResponse finish_body();

 private:
  enum class Step { Continue, Finalize };
  Step handle_payload(std::string_view payload, bool& reply_data);
  StreamedAssistantResponse finalize();
  /// Adds `bytes` of reply text or arguments; throws past the answer limit.
  void count_assembled(std::size_t bytes);

  std::span<const vesk_core::models::ChatToolDefinition> tools_;
  const StreamChatCallback& on_event_;
  std::chrono::nanoseconds time_limit_;
  Clock::time_point last_activity_;
  std::string sent_key_;
  std::string redacted_;  // scratch for a payload that held the key

  /// Merges the tool-call fragments of one delta and reports what changed.
  void merge_tool_calls(std::vector<protocol::ChunkToolCall> fragments);

  text::Utf8StreamDecoder decoder_;
  SseEventDecoder frames_;
  StreamedReply reply_;
  ReportedDraft draft_;
  std::size_t assembled_bytes_ = 0;
  bool seen_event_ = false;
  // The names last reported for the calls, and whether each call's
  // arguments formed one object then: a call's shown name changes only with
  // its name or that.
  ToolCallNames::Builder shown_names_;
  std::vector<bool> shown_complete_;
  // The merged calls without their arguments, in step with `reply_`: what
  // judging the draft against the calls needs, copied cheaply.
  std::vector<vesk_core::models::ChatToolCall> named_calls_;
};

}  // namespace kelvane::client
