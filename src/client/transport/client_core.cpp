#include "client/transport/client_core.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "client/service_kind.hpp"
#include "client/transport/answer_limit.hpp"
#include "client/transport/response_text.hpp"
#include "task/wait.hpp"
#include "text/unicode.hpp"
#include "time/saturating.hpp"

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

// "v" and digits, then letters only: v1, v1beta, v4.
bool is_version_segment(std::string_view segment) {
  if (segment.size() < 2 || segment.front() != 'v') return false;
  std::size_t i = 1;
  while (i < segment.size() && segment[i] >= '0' && segment[i] <= '9') ++i;
  if (i == 1) return false;
  for (; i < segment.size(); ++i) {
    const char c = segment[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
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

bool base_url_is_api_root(std::string_view base_url) {
  std::string_view rest = base_url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return false;
  std::string_view path = rest.substr(path_start);
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  while (!path.empty()) {
    path.remove_prefix(1);
    const auto next = path.find('/');
    if (is_version_segment(path.substr(0, next))) return true;
    if (next == std::string_view::npos) break;
    path.remove_prefix(next);
  }
  return false;
}

std::string api_url(std::string_view base_url, std::string_view path) {
  // A base that names its API version already is the API root: the
  // service's own paths follow it without ours ("…/v1beta/openai" +
  // "/chat/completions").
  if (path.starts_with("/v1/") && base_url_is_api_root(base_url)) path.remove_prefix(3);
  return std::string(base_url) + std::string(path);
}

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

std::string ClientCore::url(std::string_view path) const { return api_url(config_.api_base_url, path); }

void ClientCore::redact(std::string& text) const { redact_key(text, config_.api_key); }

void ClientCore::redact_json(std::string& json_text) const { redact_key_in_json(json_text, config_.api_key); }

http::Request& ClientCore::authed(http::Request& request) const {
  // Both the service's own header and the usual bearer header, so that
  // OpenAI-compatible servers which only read the latter accept the key.
  request.headers.set("x-api-key", config_.api_key);
  request.headers.set("authorization", "Bearer " + config_.api_key);
  return request;
}

CallWaits ClientCore::usual_waits() const {
  return CallWaits{.head = time::saturating_seconds(std::max<std::uint64_t>(config_.command_timeout_secs, 1)),
                   .piece = tuning_.stream_piece_wait};
}

HostedAnswer ClientCore::send(std::string_view method, const std::string& url,
                              std::optional<std::string> json_body, std::stop_token stop, Auth auth,
                              CallWaits waits) const {
  // A plain server has none of the hosted routes: the call would only fail
  // there, and the session stays local instead.
  if (is_plain_service(config_.api_base_url) && !(method == "GET" && url.ends_with("/models"))) {
    throw Error(fmt::format("{} {} is not sent to a plain OpenAI-compatible server", method, url),
                PlainServiceRefusal{});
  }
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
                   [&] { return http_.open(std::move(request), waits.head, stop); });
  HostedAnswer answer;
  answer.status = stream.status();
  answer.headers = stream.headers();
  if (auth == Auth::ApiKey) answer.sent_key = config_.api_key;
  try {
    answer.body = read_bounded_body(stream, url, waits.piece, stop);
  } catch (const Error& e) {
    if (is_cancelled(e) || is_answer_too_large(e)) throw;
    answer.body_error = e;
  }
  redact_key_in_json(answer.body, answer.sent_key);
  return answer;
}

}  // namespace kelvane::client
