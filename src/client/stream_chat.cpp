// The streamed chat completion of `OpenAiClient`: the retry loop around the
// attempts, and one attempt's HTTP side (sending, the response head within
// T, each body piece within the piece wait). The body itself is handled by
// `ChatStreamAttempt`.

#include <fmt/format.h>

#include "client/http_error.hpp"
#include "client/openai_client.hpp"
#include "client/streaming/chat_stream_attempt.hpp"
#include "client/transport/response_text.hpp"
#include "client/transport/retry_policy.hpp"
#include "log/log.hpp"
#include "task/wait.hpp"

namespace kelvane::client {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool is_stream_cancelled(const Error& e) { return e.find<http::CancelledError>() != nullptr; }

void sleep_or_cancel_stream(std::chrono::nanoseconds d, std::stop_token stop) {
  if (task::sleep_for(d, std::move(stop))) throw Error("request cancelled", http::CancelledError{});
}

}  // namespace

StreamedAssistantResponse OpenAiClient::stream_chat(std::vector<vesk_core::models::ChatMessage> messages,
                                                    std::vector<vesk_core::models::ChatToolDefinition> tools,
                                                    protocol::RequestMetadata metadata,
                                                    const StreamChatCallback& on_event,
                                                    std::stop_token stop) const {
  const std::chrono::nanoseconds time_limit = chat_time_limit(config_);

  protocol::ChatCompletionRequest request;
  request.model = config_.model;
  request.messages = std::move(messages);
  request.stream = true;
  request.n = 1;
  request.temperature = 0.2f;
  request.max_tokens = config_.request_max_tokens;
  request.tools = tools;
  request.tool_choice = vesk_core::models::ChatToolChoice::mode(vesk_core::models::ChatToolChoiceMode::Auto);
  request.parallel_tool_calls = config_.parallel_tool_calls;
  request.metadata = std::move(metadata);
  // Every attempt sends the same bytes.
  const std::string body = protocol::write_chat_completion_request(request);

  RetryState retry(time_limit);
  for (;;) {
    const std::chrono::nanoseconds wait = acquire_start();
    if (wait > std::chrono::nanoseconds::zero()) {
      KLOG_EVENT(
          log::Level::Debug, "kelvane::client", "rate limiter delay",
          {"wait", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())});
      sleep_or_cancel_stream(wait, stop);
    }
    try {
      return stream_chat_once(body, tools, on_event, stop);
    } catch (const Error& e) {
      const RetryableStreamError* retryable = e.find<RetryableStreamError>();
      if (retryable == nullptr) throw;
      const RetryState::Retry next = retry.on_failure(*retryable, Clock::now());
      on_event(StreamChatEvent{StreamChatEvent::Progress{next.notice}});
      sleep_or_cancel_stream(next.delay, stop);
    }
  }
}

StreamedAssistantResponse OpenAiClient::stream_chat_once(
    const std::string& body, std::span<const vesk_core::models::ChatToolDefinition> tools,
    const StreamChatCallback& on_event, std::stop_token stop) const {
  const std::chrono::nanoseconds time_limit = chat_time_limit(config_);
  const std::string url = this->url("/v1/chat/completions");

  http::Request request;
  request.method = "POST";
  request.url = url;
  authed(request);
  request.headers.set("content-type", "application/json");
  request.body = body;

  std::optional<http::ResponseStream> stream;
  try {
    stream.emplace(http_.open(std::move(request), time_limit, stop));
  } catch (const Error& e) {
    if (const auto* timeout = e.find<http::TimeoutError>()) {
      throw Error(fmt::format("POST {} timed out after {} seconds", url,
                              std::max<std::uint64_t>(config_.command_timeout_secs, 1)),
                  *timeout);
    }
    Error out = e;
    out.context(fmt::format("POST {}", url));
    throw out;
  }

  if (!stream->success()) {
    // The error body is read within the piece wait; an unreadable one
    // counts as empty.
    std::string error_body;
    try {
      error_body = decode_body_text(stream->headers(), stream->read_to_end(tuning_.stream_piece_wait, stop));
    } catch (const Error& e) {
      if (is_stream_cancelled(e)) throw;
    }
    const int status = stream->status();
    if (auto retryable = retryable_request_error_message(status, error_body)) throw retryable->into_error();
    throw Error(format_http_error("chat completion failed", status, error_body));
  }

  if (auto request_id = response_header_request_id(stream->headers())) {
    StreamProgress tracked;
    tracked.message = fmt::format("request id {}", *request_id);
    tracked.request_id = *request_id;
    tracked.status = "submitted";
    tracked.milestone = "request_tracked";
    on_event(StreamChatEvent{StreamChatEvent::Progress{std::move(tracked)}});
  }

  ChatStreamAttempt attempt(tools, on_event, time_limit, Clock::now());
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = stream->next_piece(tuning_.stream_piece_wait, stop);
    } catch (const Error& e) {
      if (const auto* timeout = e.find<http::TimeoutError>()) {
        throw Error(fmt::format("chat stream timed out after {} seconds waiting for the next SSE event",
                                whole_seconds(tuning_.stream_piece_wait)),
                    *timeout);
      }
      if (is_stream_cancelled(e)) throw;
      Error out = e;
      out.context("read streaming response chunk");
      throw out;
    }
    if (!piece) return attempt.finish_body();
    if (auto reply = attempt.push_piece(*piece, Clock::now())) return *std::move(reply);
  }
}

}  // namespace kelvane::client
