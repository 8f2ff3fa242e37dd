#include "client/openai_client.hpp"

#include <fmt/format.h>

#include <mutex>

#include "client/http_error.hpp"
#include "client/transport/rate_limiter.hpp"
#include "client/transport/response_text.hpp"
#include "http/url.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "task/wait.hpp"
#include "text/unicode.hpp"
#include "time/saturating.hpp"

namespace kelvane::client {

struct OpenAiClient::SharedLimiter {
  explicit SharedLimiter(std::chrono::nanoseconds window) : limiter(window) {}
  std::mutex mutex;
  RateLimiter limiter;  // guarded by `mutex`
};

namespace {

std::string trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

Error cancelled() { return Error("request cancelled", http::CancelledError{}); }

void sleep_or_cancel(std::chrono::nanoseconds d, std::stop_token stop) {
  if (task::sleep_for(d, std::move(stop))) throw cancelled();
}

bool is_cancelled(const Error& e) { return e.find<http::CancelledError>() != nullptr; }

std::string remote_session_path(std::string_view remote_id) {
  return "/v1/kelvane/sessions/" + http::encode_path_segment(remote_id);
}

// One GET of a hosted record or list: a non-success status fails as
// `failed`, an answer that does not read under `parse`.
template <class Read>
auto get_hosted(const OpenAiClient& client, const std::string& full_url, std::string_view failed,
                std::string_view parse, Read read, std::stop_token stop) {
  const HostedAnswer answer = client.send("GET", full_url, std::nullopt, std::move(stop));
  if (!answer.success()) throw Error(format_http_error(failed, answer.status, answer.text()));
  return with_context(parse, [&] {
    if (answer.body_error) throw *answer.body_error;
    return read(answer.body);
  });
}

}  // namespace

std::chrono::nanoseconds chat_time_limit(const config::RuntimeConfig& config) {
  return time::saturating_seconds(std::max<std::uint64_t>(config.command_timeout_secs, 1));
}

std::string HostedAnswer::text() const {
  if (body_error) return {};
  return decode_body_text(headers, body);
}

OpenAiClient::OpenAiClient(config::RuntimeConfig config, ClientTuning tuning)
    : config_(std::move(config)), tuning_(tuning) {
  config_.api_key = std::string(text::trim(config_.api_key));
  if (config_.api_key.empty()) throw Error("missing required API key");
  config_.api_base_url = trim_trailing_slashes(text::trim(config_.api_base_url));
  http_ = with_context("build HTTP client", [] { return http::Client(http::ClientOptions{}); });
  limiter_ = std::make_shared<SharedLimiter>(tuning_.rate_window);
}

std::chrono::nanoseconds OpenAiClient::acquire_start() const {
  std::lock_guard lock(limiter_->mutex);
  return limiter_->limiter.acquire();
}

std::string OpenAiClient::url(std::string_view path) const {
  return config_.api_base_url + std::string(path);
}

http::Request& OpenAiClient::authed(http::Request& request) const {
  // Both the service's own header and the usual bearer header, so that
  // OpenAI-compatible servers which only read the latter accept the key.
  request.headers.set("x-api-key", config_.api_key);
  request.headers.set("authorization", "Bearer " + config_.api_key);
  return request;
}

HostedAnswer OpenAiClient::send(std::string_view method, const std::string& url,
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
  try {
    answer.body = stream.read_to_end(http::kNoLimit, stop);
  } catch (const Error& e) {
    if (is_cancelled(e)) throw;
    answer.body_error = e;
  }
  return answer;
}

// --- Model catalogue ---------------------------------------------------------

std::vector<protocol::ModelSummary> OpenAiClient::list_models(std::stop_token stop) const {
  if (auto models = list_agent_capability_models(stop)) return std::move(*models);
  return list_plain_models(std::move(stop));
}

std::optional<std::vector<protocol::ModelSummary>> OpenAiClient::list_agent_capability_models(
    std::stop_token stop) const {
  const HostedAnswer answer = send("GET", url("/v1/agent-capabilities"), std::nullopt, std::move(stop));
  if (answer.status == 404 || answer.status == 405) return std::nullopt;
  if (!answer.success()) {
    throw Error(format_http_error("agent capability lookup failed", answer.status, answer.text()));
  }
  return with_context("parse agent capabilities", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_agent_capabilities_response(answer.body).into_model_summaries();
  });
}

std::vector<protocol::ModelSummary> OpenAiClient::list_plain_models(std::stop_token stop) const {
  const HostedAnswer answer = send("GET", url("/v1/models"), std::nullopt, std::move(stop));
  if (!answer.success()) throw Error(format_http_error("model lookup failed", answer.status, answer.text()));
  return with_context("parse model list", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_models_response(answer.body).data;
  });
}

protocol::ModelSummary OpenAiClient::validate_model(std::string_view model, std::stop_token stop) const {
  std::vector<protocol::ModelSummary> models = list_models(std::move(stop));
  for (auto& summary : models) {
    if (summary.id == model) return std::move(summary);
  }
  throw Error(fmt::format("model '{}' was not returned by /v1/models", model));
}

// --- Plain JSON calls ----------------------------------------------------------

nlohmann::json OpenAiClient::post_json_value(std::string_view path, const nlohmann::json& body,
                                             std::stop_token stop) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string full_url = fmt::format("{}/{}", config_.api_base_url, path);
  const HostedAnswer answer = send("POST", full_url, json::dump_compact(body), stop);
  if (!answer.success()) throw Error(format_http_error("request failed", answer.status, answer.text()));
  return with_context([&] { return fmt::format("parse {}", full_url); },
                      [&] {
                        if (answer.body_error) throw *answer.body_error;
                        return json::to_nlohmann(json::parse(answer.body));
                      });
}

protocol::RemoteSessionView OpenAiClient::create_remote_session(
    const protocol::RemoteSessionCreateRequest& request, std::stop_token stop) const {
  const HostedAnswer answer = send("POST", url("/v1/kelvane/sessions"),
                                   protocol::write_remote_session_create_request(request), std::move(stop));
  if (!answer.success()) {
    throw Error(format_http_error("create remote session failed", answer.status, answer.text()));
  }
  return with_context("parse remote session", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_remote_session_view(answer.body);
  });
}

std::vector<protocol::RemoteSessionView> OpenAiClient::list_remote_sessions(
    const std::optional<std::string>& project_id, std::uint32_t limit, std::stop_token stop) const {
  std::string query = "?";
  if (project_id) query += "project_id=" + http::encode_query_component(*project_id) + "&";
  query += "limit=" + std::to_string(limit);
  const HostedAnswer answer = send("GET", url("/v1/kelvane/sessions") + query, std::nullopt, stop);
  if (!answer.success()) {
    throw Error(format_http_error("list remote sessions failed", answer.status, answer.text()));
  }
  return with_context("parse remote sessions", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_remote_session_views(answer.body);
  });
}

protocol::RemoteSessionView OpenAiClient::patch_remote_session(
    std::string_view remote_id, const protocol::RemoteSessionPatchRequest& request,
    std::stop_token stop) const {
  const std::string full_url = url(remote_session_path(remote_id));
  const HostedAnswer answer =
      send("PATCH", full_url, protocol::write_remote_session_patch_request(request), stop);
  if (!answer.success()) {
    throw Error(format_http_error("patch remote session failed", answer.status, answer.text()));
  }
  return with_context("parse remote session", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_remote_session_view(answer.body);
  });
}

// --- Remote-session pushes and cancellation --------------------------------------

protocol::RemoteSessionPushEventsResponse OpenAiClient::push_remote_session_events(
    std::string_view remote_id, const protocol::RemoteSessionPushEventsRequest& request,
    std::stop_token stop) const {
  constexpr int kAttempts = 3;
  const std::string full_url = url(remote_session_path(remote_id) + "/events");
  const std::string body = protocol::write_remote_session_push_events_request(request);
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kAttempts - 1;
    const auto pause_before_next = [&] { sleep_or_cancel(tuning_.push_retry_step * (attempt + 1), stop); };
    HostedAnswer answer;
    try {
      answer = send("POST", full_url, body, stop);
    } catch (const Error& e) {
      if (is_cancelled(e) || last) throw;
      pause_before_next();
      continue;
    }
    if (answer.success()) {
      return with_context("parse push events response", [&] {
        if (answer.body_error) throw *answer.body_error;
        return protocol::read_remote_session_push_events_response(answer.body);
      });
    }
    const int s = answer.status;
    const bool busy = s == 429 || s == 502 || s == 503 || s == 504;
    if (busy && !last) {
      pause_before_next();
      continue;
    }
    throw Error(format_http_error("push remote session events failed", s, answer.text()));
  }
}

protocol::RemoteContextHandlePushResponse OpenAiClient::push_remote_context_handles(
    std::string_view remote_id, const protocol::RemoteContextHandlePushRequest& request,
    std::stop_token stop) const {
  const std::string full_url = url(remote_session_path(remote_id) + "/context-handles");
  const HostedAnswer answer =
      send("POST", full_url, protocol::write_remote_context_handle_push_request(request), stop);
  if (!answer.success()) {
    throw Error(format_http_error("push remote context handles failed", answer.status, answer.text()));
  }
  return with_context("parse push context handles response", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_remote_context_handle_push_response(answer.body);
  });
}

// --- Remote-session reads ----------------------------------------------------------

protocol::RemoteSessionView OpenAiClient::get_remote_session(std::string_view remote_id,
                                                             std::stop_token stop) const {
  return get_hosted(*this, url(remote_session_path(remote_id)), "get remote session failed",
                    "parse remote session", protocol::read_remote_session_view, std::move(stop));
}

std::vector<protocol::RemoteSessionEventView> OpenAiClient::pull_remote_session_events(
    std::string_view remote_id, std::uint64_t after_seq, std::optional<std::uint64_t> limit,
    std::stop_token stop) const {
  std::string full_url =
      url(remote_session_path(remote_id) + "/events") + fmt::format("?after_seq={}", after_seq);
  if (limit) full_url += fmt::format("&limit={}", *limit);
  return get_hosted(*this, full_url, "pull remote session events failed", "parse remote session events",
                    protocol::read_remote_session_event_views, std::move(stop));
}

std::vector<protocol::RemoteContextHandleView> OpenAiClient::get_remote_context_handles(
    std::string_view remote_id, std::stop_token stop) const {
  return get_hosted(*this, url(remote_session_path(remote_id) + "/context-handles"),
                    "get remote context handles failed", "parse remote context handles",
                    protocol::read_remote_context_handle_views, std::move(stop));
}

std::vector<protocol::RemoteArtifactView> OpenAiClient::get_remote_artifacts(std::string_view remote_id,
                                                                             std::stop_token stop) const {
  return get_hosted(*this, url(remote_session_path(remote_id) + "/artifacts"), "get remote artifacts failed",
                    "parse remote artifacts", protocol::read_remote_artifact_views, std::move(stop));
}

std::vector<protocol::RemoteGlobalStateView> OpenAiClient::get_remote_global_state(
    std::stop_token stop) const {
  return get_hosted(*this, url("/v1/kelvane/global-state"), "get remote global state failed",
                    "parse remote global state", protocol::read_remote_global_state_views, std::move(stop));
}

CancelRequestResult OpenAiClient::post_cancel(std::string_view request_id, std::string_view endpoint,
                                              std::string_view path, std::stop_token stop) const {
  const std::string full_url = url(path);
  const HostedAnswer answer = send("POST", full_url, std::nullopt, stop);
  CancelRequestResult result;
  result.request_id = std::string(request_id);
  result.endpoint = std::string(endpoint);
  result.status = static_cast<std::uint16_t>(answer.status);
  result.success = answer.success();
  result.body = truncate_text(answer.text(), 480);
  return result;
}

CancelRequestResult OpenAiClient::cancel_request(std::string_view request_id, std::stop_token stop) const {
  const std::string id(text::trim(request_id));
  if (id.empty()) throw Error("cannot cancel request without a request id");
  const std::string segment = http::encode_path_segment(id);
  CancelRequestResult first = post_cancel(id, "agent_turn", "/v1/agent-turns/" + segment + "/cancel", stop);
  if (first.success) return first;
  CancelRequestResult second = post_cancel(id, "request", "/v1/request/" + segment + "/cancel", stop);
  if (second.success) return second;
  throw Error(fmt::format("cancel request failed via {} (HTTP {}) and {} (HTTP {}): {}", first.endpoint,
                          first.status, second.endpoint, second.status, second.body));
}

}  // namespace kelvane::client
