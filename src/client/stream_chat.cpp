// The streamed chat completion of `OpenAiClient`: the retry loop around the
// attempts, and one attempt's HTTP side (sending, the response head within
// T, each body piece within the piece wait, a plain server's first event
// within the longer first-event wait). The body itself is handled by
// `ChatStreamAttempt`.

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "client/http_error.hpp"
#include "client/openai_client.hpp"
#include "client/service_kind.hpp"
#include "client/streamed_assistant_response.hpp"
#include "client/streaming/chat_stream_attempt.hpp"
#include "client/transport/answer_limit.hpp"
#include "client/transport/chat_limits.hpp"
#include "client/transport/client_core.hpp"
#include "client/transport/refused_parameters.hpp"
#include "client/transport/response_text.hpp"
#include "client/transport/retry_policy.hpp"
#include "log/best_effort.hpp"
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

// How long a body whose reply is complete is read on for its end, and how
// much of it: a server ends the body right after the reply's last event.
constexpr std::chrono::milliseconds kBodyEndWait{200};
constexpr std::size_t kMaxTrailingBodyBytes = 64 * 1024;

// Reads what a server still sends after the reply is complete (its "[DONE]"
// and the body's end), so that the connection goes back to the pool for the
// next request instead of being closed with the stream: on a TLS service
// each new connection costs a handshake. Whatever comes, or fails to, only
// decides whether the connection is kept.
void let_body_end(http::ResponseStream& stream, std::stop_token stop) {
  const Clock::time_point deadline = Clock::now() + kBodyEndWait;
  std::size_t read = 0;
  log::best_effort("kelvane::client", "read the end of a finished chat stream", [&] {
    while (!stream.finished() && read <= kMaxTrailingBodyBytes) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return;
      const std::optional<std::string> piece = stream.next_piece(deadline - now, stop);
      if (!piece) return;
      read += piece->size();
    }
  });
}

// One attempt: the request sent with the head awaited within T, each body
// piece within the piece wait.
StreamedAssistantResponse stream_attempt(const ClientCore& core, const std::string& body,
                                         std::uint32_t sent_max_tokens,
                                         std::span<const vesk_core::models::ChatToolDefinition> tools,
                                         const StreamChatCallback& on_event, std::stop_token stop,
                                         const std::function<void()>& on_sent) {
  const std::chrono::nanoseconds time_limit = chat_time_limit(core.config());
  const std::string url = core.url("/v1/chat/completions");

  http::Request request;
  request.method = "POST";
  request.url = url;
  core.authed(request);
  request.headers.set("content-type", "application/json");
  request.body = body;
  request.on_sent = on_sent;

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
    // What the service refused is read before the key is redacted: a key
    // that occurs in a parameter's name would hide it.
    const int status = stream->status();
    const std::optional<StatedChatLimits> limits = stated_chat_limits(status, error_body, sent_max_tokens);
    const std::optional<RefusedParameter> refused =
        limits ? std::nullopt : refused_chat_parameter(status, error_body);
    core.redact(error_body);
    if (auto retryable = retryable_request_error_message(status, error_body)) throw retryable->into_error();
    Error failed = http_status_error("chat completion failed", status, error_body);
    if (limits) failed.add_marker(ChatLimitRefusal{*limits});
    if (refused) failed.add_marker(RefusedChatParameter{*refused});
    throw failed;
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
  const bool plain = is_plain_service(core.config().api_base_url);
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
    // A plain server may think long before its first event; the hosted
    // service answers at once, or sends progress while it queues.
    std::chrono::nanoseconds wait = core.tuning().stream_piece_wait;
    if (plain && !attempt.has_seen_event()) wait = std::max(wait, core.tuning().plain_first_event_wait);
    std::optional<std::string> piece;
    try {
      piece = stream->next_piece(wait, stop);
    } catch (const Error& e) {
      if (const auto* timeout = e.find<http::TimeoutError>()) {
        throw Error(fmt::format("chat stream timed out after {} seconds waiting for the next SSE event",
                                whole_seconds(wait)),
                    *timeout);
      }
      if (is_cancelled(e)) throw;
      Error out = e;
      out.context("read streaming response chunk");
      throw out;
    }
    if (!piece) return bounded([&] { return attempt.finish_body(); });
    if (auto reply = bounded([&] { return attempt.push_piece(*piece, Clock::now()); })) {
      let_body_end(*stream, stop);
      return *std::move(reply);
    }
  }
}

std::uint64_t request_content_bytes(const std::vector<vesk_core::models::ChatMessage>& messages) {
  std::uint64_t bytes = 0;
  for (const auto& message : messages) bytes += message.content.size();
  return bytes;
}

}  // namespace

ChatLimits OpenAiClient::chat_limits() const {
  const config::RuntimeConfig& config = core_->config();
  return client::chat_limits(config.api_base_url, config.model,
                             {config.request_max_tokens, config.context_limit_tokens});
}

StreamedAssistantResponse OpenAiClient::stream_chat(
    std::vector<vesk_core::models::ChatMessage> messages,
    const std::vector<vesk_core::models::ChatToolDefinition>& tools, protocol::RequestMetadata metadata,
    const StreamChatCallback& on_event, std::stop_token stop) const {
  return stream_chat(std::move(messages), tools, protocol::write_chat_tools(tools), std::move(metadata),
                     on_event, std::move(stop));
}

StreamedAssistantResponse OpenAiClient::stream_chat(
    std::vector<vesk_core::models::ChatMessage> messages,
    const std::vector<vesk_core::models::ChatToolDefinition>& tools, std::string_view tools_json,
    protocol::RequestMetadata metadata, const StreamChatCallback& on_event, std::stop_token stop,
    std::function<void()> while_answered) const {
  const std::chrono::nanoseconds time_limit = chat_time_limit(core_->config());
  // Run once: by the first attempt whose request goes out, or before a
  // pause between attempts, so that the caller's work never waits out a
  // retry's delay.
  auto run_while_answered = [&while_answered] {
    if (while_answered) std::exchange(while_answered, nullptr)();
  };
  const std::function<void()> on_sent =
      while_answered ? std::function<void()>(run_while_answered) : std::function<void()>();

  protocol::ChatCompletionRequest request;
  request.model = core_->config().model;
  request.messages = std::move(messages);
  request.stream = true;
  request.n = 1;
  request.temperature = 0.2f;
  const std::string& base_url = core_->config().api_base_url;
  const ChatLimits limits = chat_limits();
  request.max_tokens = limits.max_tokens;
  // The definitions go out as their ready text, not copied into the request.
  request.tool_choice = vesk_core::models::ChatToolChoice::mode(vesk_core::models::ChatToolChoiceMode::Auto);
  request.parallel_tool_calls = core_->config().parallel_tool_calls;
  request.metadata = std::move(metadata);
  // Every attempt sends the same bytes, but for the parameters a refusal
  // of the service took out. A plain server gets none of the hosted
  // service's own members, and no "parallel_tool_calls" that only repeats
  // the default.
  const std::filesystem::path kept_file = refused_parameters_file(core_->config().paths.state_dir);
  protocol::RequestAdjustments adjustments = request_adjustments(base_url, request.model, kept_file);
  if (is_plain_service(base_url)) {
    adjustments.omit_metadata = true;
    if (request.parallel_tool_calls == true) adjustments.omit_parallel_tool_calls = true;
  }
  std::string body = protocol::write_chat_completion_request(request, adjustments, tools_json);

  RetryState retry(time_limit);
  for (;;) {
    const std::chrono::nanoseconds wait = core_->acquire_start();
    if (wait > std::chrono::nanoseconds::zero()) {
      run_while_answered();
      KLOG_EVENT(
          log::Level::Debug, "kelvane::client", "rate limiter delay",
          {"wait", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())});
      sleep_or_cancel(wait, stop);
    }
    try {
      return stream_attempt(*core_, body, request.max_tokens, tools, on_event, stop, on_sent);
    } catch (const Error& e) {
      if (const auto* stated = e.find<ChatLimitRefusal>()) {
        // The caller builds the request again within the learned limits
        // (its history shrunk to the window) and sends it once more.
        if (!learn_chat_limits(base_url, request.model, stated->stated,
                               {limits, request_content_bytes(request.messages) +
                                            request_overhead_bytes(request.messages, tools)}))
          throw;
        Error lowered = e;
        lowered.add_marker(ChatLimitsLowered{});
        throw lowered;
      }
      if (const auto* refused = e.find<RefusedChatParameter>()) {
        // Sent again at once without what was refused; a parameter refused
        // again after its change is a failure like any 400.
        if (!adjust_for_refusal(adjustments, refused->parameter, base_url, request.model, kept_file)) throw;
        body = protocol::write_chat_completion_request(request, adjustments, tools_json);
        continue;
      }
      const RetryableStreamError* retryable = e.find<RetryableStreamError>();
      if (retryable == nullptr) throw;
      const RetryState::Retry next = retry.on_failure(*retryable, Clock::now());
      on_event(StreamChatEvent{StreamChatEvent::Progress{next.notice}});
      run_while_answered();
      sleep_or_cancel(next.delay, stop);
    }
  }
}

}  // namespace kelvane::client
