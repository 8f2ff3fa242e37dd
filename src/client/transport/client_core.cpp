#include "client/transport/client_core.hpp"

#include <fmt/format.h>

#include "client/transport/answer_limit.hpp"
#include "client/transport/response_text.hpp"
#include "task/wait.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {

namespace {

std::string trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// The key is checked before the HTTP client is built.
config::RuntimeConfig trimmed_settings(config::RuntimeConfig config, bool key_required = true) {
  config.api_key = std::string(text::trim(config.api_key));
  if (key_required && config.api_key.empty()) throw Error("missing required API key");
  config.api_base_url = trim_trailing_slashes(text::trim(config.api_base_url));
  return config;
}

Error cancelled_error() { return Error("request cancelled", http::CancelledError{}); }

// One HTTP client for the whole process, shared by every core: a command's
// catalogue look-ups, its session registration, the model check and the
// turn's chat requests then reuse one pool (and its open connection) instead
// of each building a pool and connecting again. Never destroyed: a request on
// another thread may still be using it while the process exits. A failure to
// build it (libcurl missing) is thrown and tried again by the next core.
http::Client process_http_client() {
  static const http::Client* const shared = new http::Client(http::ClientOptions{});
  return *shared;
}

}  // namespace

bool is_cancelled(const Error& e) { return e.find<http::CancelledError>() != nullptr; }

void sleep_or_cancel(std::chrono::nanoseconds d, std::stop_token stop) {
  if (task::sleep_for(d, std::move(stop))) throw cancelled_error();
}

std::string HostedAnswer::text() const {
  if (body_error) return {};
  std::string decoded = decode_body_text(headers, body);
  // Another charset may spell the key in bytes the raw body did not show.
  redact_key(decoded, sent_key);
  return decoded;
}

ClientCore::ClientCore(config::RuntimeConfig config, ClientTuning tuning)
    : config_(trimmed_settings(std::move(config))),
      tuning_(tuning),
      http_(with_context("build HTTP client", [] { return process_http_client(); })),
      limiter_(tuning_.rate_window) {}

ClientCore::ClientCore(config::RuntimeConfig config, ClientTuning tuning, KeyRule key_rule)
    : config_(trimmed_settings(std::move(config), key_rule == KeyRule::Required)),
      tuning_(tuning),
      http_(with_context("build HTTP client", [] { return process_http_client(); })),
      limiter_(tuning_.rate_window) {}

std::chrono::nanoseconds ClientCore::acquire_start() const {
  std::lock_guard lock(limiter_mutex_);
  return limiter_.acquire();
}

std::string ClientCore::url(std::string_view path) const { return config_.api_base_url + std::string(path); }

void ClientCore::redact(std::string& text) const { redact_key(text, config_.api_key); }

void ClientCore::redact_json(std::string& json_text) const { redact_key_in_json(json_text, config_.api_key); }

http::Request& ClientCore::authed(http::Request& request) const {
  // Both the service's own header and the usual bearer header, so that
  // OpenAI-compatible servers which only read the latter accept the key.
  request.headers.set("x-api-key", config_.api_key);
  request.headers.set("authorization", "Bearer " + config_.api_key);
  return request;
}

HostedAnswer ClientCore::send(std::string_view method, const std::string& url,
                              std::optional<std::string> json_body, std::stop_token stop, Auth auth) const {
  http::Request request;
  request.method = std::string(method);
  request.url = url;
  if (auth == Auth::ApiKey) authed(request);
  if (json_body) {
    request.headers.set("content-type", "application/json");
    request.body = *std::move(json_body);
  }
  http::ResponseStream stream =
      with_context([&] { return fmt::format("{} {}", method, url); },
                   [&] { return http_.open(std::move(request), http::kNoLimit, stop); });
  HostedAnswer answer;
  answer.status = stream.status();
  answer.headers = stream.headers();
  if (auth == Auth::ApiKey) answer.sent_key = config_.api_key;
  try {
    answer.body = read_bounded_body(stream, url, http::kNoLimit, stop);
  } catch (const Error& e) {
    if (is_cancelled(e) || is_answer_too_large(e)) throw;
    answer.body_error = e;
  }
  redact_key_in_json(answer.body, answer.sent_key);
  return answer;
}

}  // namespace kelvane::client
