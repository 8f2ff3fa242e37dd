// The streamed chat completion of `OpenAiClient`: the retry loop around the
// attempts, and one attempt's HTTP side (sending, the response head within
// T, each body piece within the piece wait). The body itself is handled by
// `ChatStreamAttempt`.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "client/http_error.hpp"
#include "client/openai_client.hpp"
#include "client/streamed_assistant_response.hpp"
#include "client/streaming/chat_stream_attempt.hpp"
#include "client/transport/answer_limit.hpp"
#include "client/transport/client_core.hpp"
#include "client/transport/refused_parameters.hpp"
#include "client/transport/response_text.hpp"
#include "client/transport/retry_policy.hpp"
#include "log/log.hpp"
#include "protocol/chat_completion_request.hpp"
#include "time/saturating.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The call's time limit T: `command_timeout_secs` seconds, at least one.
std::chrono::nanoseconds chat_time_limit(const config::RuntimeConfig& config) {
  return time::saturating_seconds(std::max<std::uint64_t>(config.command_timeout_secs, 1));
}

// One attempt: the request sent with the head awaited within T, each body
// piece within the piece wait.
StreamedAssistantResponse stream_attempt(const ClientCore& core, const std::string& body,
                                         std::span<const vesk_core::models::ChatToolDefinition> tools,
                                         const StreamChatCallback& on_event, std::stop_token stop) {
  const std::chrono::nanoseconds time_limit = chat_time_limit(core.config());
  const std::string url = core.url("/v1/chat/completions");

  http::Request request;
  request.method = "POST";
  request.url = url;
  core.authed(request);
  request.headers.set("content-type", "application/json");
  request.body = body;

  std::optional<http::ResponseStream> stream;
  try {
    stream.emplace(core.http().open(std::move(request), time_limit, stop));
  } catch (const Error& e) {
    if (const auto* timeout = e.find<http::TimeoutError>()) {
      throw Error(fmt::format("POST {} timed out after {} seconds", url,
                              std::max<std::uint64_t>(core.config().command_timeout_secs, 1)),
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
      error_body = decode_body_text(stream->headers(),
                                    read_bounded_body(*stream, url, core.tuning().stream_piece_wait, stop));
    } catch (const Error& e) {
      if (is_cancelled(e) || is_answer_too_large(e)) throw;
    }
    core.redact(error_body);
    const int status = stream->status();
    if (auto retryable = retryable_request_error_message(status, error_body)) throw retryable->into_error();
    if (auto refused = refused_chat_parameter(status, error_body)) {
      throw http_status_error("chat completion failed", status, error_body)
          .add_marker(RefusedChatParameter{*refused});
    }
    throw http_status_error("chat completion failed", status, error_body);
  }

  if (auto request_id = response_header_request_id(stream->headers())) {
    StreamProgress tracked;
    tracked.message = fmt::format("request id {}", *request_id);
    tracked.request_id = *request_id;
    tracked.status = "submitted";
    tracked.milestone = "request_tracked";
    on_event(StreamChatEvent{StreamChatEvent::Progress{std::move(tracked)}});
  }

  ChatStreamAttempt attempt(tools, on_event, time_limit, Clock::now(), core.config().api_key);
  // An event past the cap fails the call with the service's address.
  const auto bounded = [&](auto&& step) {
    try {
      return step();
    } catch (const Error& e) {
      if (is_answer_too_large(e)) throw answer_too_large(url);
      throw;
    }
  };
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = stream->next_piece(core.tuning().stream_piece_wait, stop);
    } catch (const Error& e) {
      if (const auto* timeout = e.find<http::TimeoutError>()) {
        throw Error(fmt::format("chat stream timed out after {} seconds waiting for the next SSE event",
                                whole_seconds(core.tuning().stream_piece_wait)),
                    *timeout);
      }
      if (is_cancelled(e)) throw;
      Error out = e;
      out.context("read streaming response chunk");
      throw out;
    }
    if (!piece) return bounded([&] { return attempt.finish_body(); });
    if (auto reply = bounded([&] { return attempt.push_piece(*piece, Clock::now()); }))
      return *std::move(reply);
  }
}

}  // namespace

StreamedAssistantResponse OpenAiClient::stream_chat(
    std::vector<vesk_core::models::ChatMessage> messages,
    const std::vector<vesk_core::models::ChatToolDefinition>& tools, protocol::RequestMetadata metadata,
    const StreamChatCallback& on_event, std::stop_token stop) const {
  const std::chrono::nanoseconds time_limit = chat_time_limit(core_->config());

  protocol::ChatCompletionRequest request;
  request.model = core_->config().model;
  request.messages = std::move(messages);
  request.stream = true;
  request.n = 1;
  request.temperature = 0.2f;
  request.max_tokens = core_->config().request_max_tokens;
  request.tools = tools;
  request.tool_choice = vesk_core::models::ChatToolChoice::mode(vesk_core::models::ChatToolChoiceMode::Auto);
  request.parallel_tool_calls = core_->config().parallel_tool_calls;
  request.metadata = std::move(metadata);
  // Every attempt sends the same bytes, but for the parameters a refusal
  // of the service took out.
  const std::string& base_url = core_->config().api_base_url;
  protocol::RequestAdjustments adjustments = request_adjustments(base_url, request.model);
  std::string body = protocol::write_chat_completion_request(request, adjustments);

  RetryState retry(time_limit);
  for (;;) {
    const std::chrono::nanoseconds wait = core_->acquire_start();
    if (wait > std::chrono::nanoseconds::zero()) {
      KLOG_EVENT(
          log::Level::Debug, "kelvane::client", "rate limiter delay",
          {"wait", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())});
      sleep_or_cancel(wait, stop);
    }
    try {
      return stream_attempt(*core_, body, tools, on_event, stop);
    } catch (const Error& e) {
      if (const auto* refused = e.find<RefusedChatParameter>()) {
        // Sent again at once without what was refused; a parameter refused
        // again after its change is a failure like any 400.
        if (!adjust_for_refusal(adjustments, refused->parameter, base_url, request.model)) throw;
        body = protocol::write_chat_completion_request(request, adjustments);
        continue;
      }
      const RetryableStreamError* retryable = e.find<RetryableStreamError>();
      if (retryable == nullptr) throw;
      const RetryState::Retry next = retry.on_failure(*retryable, Clock::now());
      on_event(StreamChatEvent{StreamChatEvent::Progress{next.notice}});
      sleep_or_cancel(next.delay, stop);
    }
  }
}

}  // namespace kelvane::client
