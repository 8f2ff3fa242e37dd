/*
 * Turns the body bytes of a streamed chat completion into callback events and one finished reply.
 * Each piece passes through the UTF-8 decoder and the event framer to the payload handler, which
 * adds text, reasoning and tool-call fragments to one shared reply and reports changes of the
 * draft or the call names. Ending the attempt moves that reply out, so no more input may be given
 * once a reply has been returned.
 */
#include "client/streaming/chat_stream_attempt.hpp"

#include <fmt/core.h>

#include "client/stream_chunk_outcome.hpp"
#include "client/streaming/stream_finalize.hpp"
#include "client/transport/answer_limit.hpp"
#include "client/transport/response_text.hpp"
#include "client/transport/retry_policy.hpp"
#include "error/error.hpp"

namespace kelvane::client {

using vesk_core::models::ChatToolCall;

namespace {

Error stream_error(std::string_view message) {
  return Error(fmt::format("chat completion stream error: {}", message));
}

// A payload as read: a chunk of the reply as sent, since the model's text is
// the conversation; anything else (an error or progress frame, a payload
// that does not read) without the key, echoed as it is or JSON-escaped.
StreamChunkOutcome parse_without_key(std::string_view payload, std::string_view key, std::string& scratch) {
  if (!holds_key(payload, key)) return parse_stream_chat_chunk(payload);
  try {
    StreamChunkOutcome outcome = parse_stream_chat_chunk(payload);
    if (std::holds_alternative<StreamChunkOutcome::Chunk>(outcome.value)) return outcome;
  } catch (const Error&) {
    // Its message may quote the key: the same failure is thrown below, by
    // the read of the text without it.
  }
  // Reached by a frame that is not a chunk and by one that failed to parse. The payload is a
  // read-only view, so the key is replaced in a copy, which is then parsed afresh.
  scratch.assign(payload);
  redact_key_in_json(scratch, key);
  return parse_stream_chat_chunk(scratch);
}

}  // namespace

void emit_sanitized_content_delta(std::string_view content, std::span<const ChatToolCall> calls,
                                  ReportedDraft& last_reported, const StreamChatCallback& on_event) {
  using Kind = NormalizedStreamedContent::Kind;
  const NormalizedStreamedContent normalized = normalize_streamed_assistant_content(content, calls);
  const std::string_view show = normalized.shown(content);
  const std::string_view last = last_reported.view(content);

  // Ordinary text that extends the last draft: the common case, decided by
  // length alone because the content only grows.
  if (normalized.kind == Kind::Plain && last_reported.is_content_prefix()) {
    if (last_reported.prefix_len() == content.size()) return;
    on_event(
        StreamChatEvent{StreamChatEvent::Delta{std::string(content.substr(last_reported.prefix_len()))}});
    last_reported.set_content_prefix(content.size());
    return;
  }

  if (show == last) return;
  // The equality test above has passed, so a non-empty draft is on display here and has to be
  // withdrawn.
  if (show.empty()) {
    last_reported.set_content_prefix(0);
    on_event(StreamChatEvent{StreamChatEvent::DraftSync{std::string()}});
    return;
  }
  // An empty last draft is a prefix of everything, so first text also takes this path. With "ab"
  // reported, "abc" sends the Delta "c", while "xbc" falls through to a DraftSync of the whole
  // text.
  if (show.starts_with(last)) {
    std::string rest(show.substr(last.size()));
    if (normalized.kind == Kind::Plain) {
      last_reported.set_content_prefix(content.size());
    } else {
      // Text that is not plain need not be a prefix of the content, so a length could not
      // reproduce it and the text itself is stored.
      last_reported.set_other(show);
    }
    on_event(StreamChatEvent{StreamChatEvent::Delta{std::move(rest)}});
    return;
  }
  std::string whole(show);
  if (normalized.kind == Kind::Plain) {
    last_reported.set_content_prefix(content.size());
  } else {
    last_reported.set_other(show);
  }
  on_event(StreamChatEvent{StreamChatEvent::DraftSync{std::move(whole)}});
}

// The callback is held by reference and the tools as a span, so both must outlive the attempt; the
// key is copied.
ChatStreamAttempt::ChatStreamAttempt(std::span<const vesk_core::models::ChatToolDefinition> tools,
                                     const StreamChatCallback& on_event, std::chrono::nanoseconds time_limit,
                                     Clock::time_point now, std::string_view sent_key)
    : tools_(tools), on_event_(on_event), time_limit_(time_limit), last_activity_(now), sent_key_(sent_key) {}

std::optional<StreamedAssistantResponse> ChatStreamAttempt::push_piece(std::string_view bytes,
                                                                       Clock::time_point now) {
  frames_.push(decoder_.push(bytes));
  bool reply_data = false;
  Step step = Step::Continue;
  frames_.drain(
      [&](std::string_view payload) {
        step = handle_payload(payload, reply_data);
        // Payloads after the end marker in the same piece are discarded.
        return step == Step::Continue;
      },
      [&](std::string_view error) {
        // The message goes into the thrown error, so the key is removed before the text is parsed.
        redacted_.assign(error);
        redact_key(redacted_, sent_key_);
        throw stream_error(parse_stream_error_event(redacted_).message);
        // Not reached, but it gives the lambda the bool return type that the framer's callback
        // needs.
        return false;
      });
  if (step == Step::Finalize) return finalize();

  if (reply_data) {
    // Only chunks that carry reply data restart the clock. Progress frames do not, so a stream
    // that sends nothing else can still count as stalled.
    last_activity_ = now;
    // Tested after the whole piece is drained, so chunks that follow the finish reason in the same
    // piece are still merged, up to an end marker.
    if (reply_.finish_reason) return finalize();
    return std::nullopt;
  }
  const bool has_tool_or_finish = !reply_.tool_calls.empty() || reply_.finish_reason.has_value();
  const bool has_output = !reply_.content.empty() || has_tool_or_finish;
  // This check runs only when a piece without reply data arrives; there is no timer here, so a
  // silent connection does not trigger it.
  if (should_finalize_after_semantic_stall(now - last_activity_, time_limit_, has_output, has_tool_or_finish,
                                           looks_like_bracket_tool_call_prefix(reply_.content))) {
    return finalize();
  }
  return std::nullopt;
}

ChatStreamAttempt::Step ChatStreamAttempt::handle_payload(std::string_view payload, bool& reply_data) {
  seen_event_ = true;
  // The marker is not JSON, so it is compared before any parse. Done is reported before finalize
  // runs, and so precedes the names of calls extracted there and any retryable failure.
  if (payload == "[DONE]") {
    on_event_(StreamChatEvent{StreamChatEvent::Done{}});
    return Step::Finalize;
  }
  StreamChunkOutcome outcome = parse_without_key(payload, sent_key_, redacted_);
  if (auto* progress = std::get_if<StreamChunkOutcome::Progress>(&outcome.value)) {
    on_event_(StreamChatEvent{StreamChatEvent::Progress{std::move(progress->progress)}});
    return Step::Continue;
  }
  if (auto* queued = std::get_if<StreamChunkOutcome::QueuedError>(&outcome.value)) {
    throw RetryableStreamError(RetryableStreamKind::Queued, std::move(queued->message), std::nullopt)
        .into_error();
  }
  if (auto* failed = std::get_if<StreamChunkOutcome::StreamError>(&outcome.value)) {
    throw stream_error(failed->message);
  }

  auto& chunk = std::get<StreamChunkOutcome::Chunk>(outcome.value).chunk;
  for (auto& choice : chunk.choices) {
    if (choice.delta.content) {
      // Counting comes before appending, so a delta that passes the limit throws without growing
      // the reply.
      count_assembled(choice.delta.content->size());
      reply_.content += *choice.delta.content;
      emit_sanitized_content_delta(reply_.content, named_calls_, draft_, on_event_);
      reply_data = true;
    }
    // Reasoning is kept for the server, never shown.
    for (auto [piece, kept] : {std::pair{&choice.delta.reasoning_content, &reply_.reasoning_content},
                               std::pair{&choice.delta.reasoning, &reply_.reasoning}}) {
      if (!*piece) continue;
      count_assembled((*piece)->size());
      // The first piece is moved in and later ones are appended. The two reasoning fields are
      // gathered apart, but both count towards the same size limit as text and arguments.
      if (*kept) {
        **kept += **piece;
      } else {
        *kept = std::move(**piece);
      }
      reply_data = true;
    }
    if (choice.delta.tool_calls) {
      merge_tool_calls(std::move(*choice.delta.tool_calls));
      reply_data = true;
    }
    if (choice.finish_reason) {
      reply_.finish_reason = std::move(choice.finish_reason);
      reply_data = true;
    }
  }
  return Step::Continue;
}

void ChatStreamAttempt::merge_tool_calls(std::vector<protocol::ChunkToolCall> fragments) {
  bool names_changed = false;
  bool shown_changed = false;
  for (auto& fragment : fragments) {
    if (fragment.function && fragment.function->arguments)
      count_assembled(fragment.function->arguments->size());
    const StreamedReply::Merged merged = reply_.merge_tool_call(std::move(fragment));
    const std::size_t at = merged.position;
    AccumulatedToolCall& call = reply_.tool_calls[at];
    // shown_complete_, named_calls_ and shown_names_ run parallel to reply_.tool_calls by
    // position. A call can land in the middle, as index 1 does between 0 and 2, so each must
    // insert at the same place or later names would belong to the wrong calls.
    if (merged.added) {
      shown_complete_.insert(shown_complete_.begin() + static_cast<std::ptrdiff_t>(at), false);
      named_calls_.insert(named_calls_.begin() + static_cast<std::ptrdiff_t>(at), ChatToolCall{});
    }
    if (merged.added || merged.named) {
      named_calls_[at].function.name = call.call.function.name;
      names_changed = true;
    }
    const bool complete = call.arguments_scan.complete_object(call.call.function.arguments) != nullptr;
    // The display name is worked out again only when one of its inputs may have changed: the
    // call's name, or whether its arguments form a complete object. Other argument fragments skip
    // this.
    if (merged.added || merged.named || complete != shown_complete_[at]) {
      shown_complete_[at] = complete;
      const std::string_view name = display_tool_name(call, tools_);
      if (merged.added) {
        shown_names_.insert(at, std::string(name));
        shown_changed = true;
      } else if (name != shown_names_[at]) {
        shown_names_.set(at, std::string(name));
        shown_changed = true;
      }
    }
  }
  // The draft is judged against the calls' names only.
  if (names_changed && !reply_.content.empty())
    emit_sanitized_content_delta(reply_.content, named_calls_, draft_, on_event_);
  // One event carries the full list of names, however many fragments of the delta changed it.
  if (shown_changed) on_event_(StreamChatEvent{StreamChatEvent::ToolCalls{shown_names_.names()}});
}

void ChatStreamAttempt::count_assembled(std::size_t bytes) {
  // assembled_bytes_ never exceeds the limit, so the subtraction cannot wrap, whereas adding first
  // could overflow. With a limit of 100 and 90 counted, 10 more pass and 11 throw.
  if (bytes > kMaxAnswerBytes - assembled_bytes_) {
    throw Error(fmt::format("streamed reply is larger than {} MiB", kMaxAnswerBytes >> 20), AnswerTooLarge{});
  }
  assembled_bytes_ += bytes;
}

StreamedAssistantResponse ChatStreamAttempt::finalize() {
  // The text grew by appending: a long reply holds up to twice its size
  // until it is stored.
  reply_.content.shrink_to_fit();
  FinalizedStreamAttempt finalized = finalize_stream_attempt(std::move(reply_), tools_);
  if (finalized.partial_tool_prefix) {
    throw RetryableStreamError(RetryableStreamKind::PartialToolPrefix, std::string(kPartialToolPrefixMessage),
                               std::nullopt)
        .into_error();
  }
  // Calls taken out of the text did not come as tool-call fragments, so their names are reported
  // here.
  if (finalized.tool_calls_extracted) {
    std::vector<std::string> names;
    for (const auto& call : finalized.response.tool_calls) names.push_back(call.function.name);
    on_event_(StreamChatEvent{StreamChatEvent::ToolCalls{std::move(names)}});
  }
  // The response is a member of a local, not a local itself, so without the move it would be
  // copied.
  return std::move(finalized.response);
}

StreamedAssistantResponse ChatStreamAttempt::finish_body() {
  frames_.push(decoder_.finish());
  // Nothing is drained here, so an event whose closing blank line never came, such as "data: x\n",
  // fails the attempt, while a stray line break is accepted.
  if (!text::trim(frames_.pending()).empty()) throw Error("stream ended with incomplete SSE buffer");
  // A body that ends before a finish reason or the end marker was cut off:
  // what came is not the answer, so the attempt fails and is tried again.
  // The next attempt's draft starts afresh.
  if (!reply_.finish_reason) {
    // The callback is told to clear the draft only if one is on display.
    if (!draft_.view(reply_.content).empty()) on_event_(StreamChatEvent{StreamChatEvent::DraftSync{}});
    throw RetryableStreamError(RetryableStreamKind::TransientHttp, std::string(kStreamCutShortMessage),
                               std::nullopt)
        .into_error();
  }
  return finalize();
}

}  // namespace kelvane::client
