#pragma once
// The client of the hosted Kelvanet API, the program's way to it for all
// but the key-less account pairing (client/pairing_client.hpp). It
// owns a copy of the runtime settings (API key and base URL trimmed, the
// base without trailing "/") and one request-start limiter; its requests go
// through the process's one pooled HTTP client, which every client shares,
// so that a command's calls reuse one connection. Copies are cheap and share
// the limiter; any number of threads may use one client or its copies at
// once.
//
// Calls: the streamed chat completion (`stream_chat`), the model catalogue
// (`list_models`, `validate_model`), plain JSON calls (`post_json_value`,
// `create_remote_session`, `patch_remote_session`), remote-session pushes
// and reads, and request cancellation. Ids placed in a path are
// percent-encoded as one segment. A plain OpenAI-compatible server (as the
// catalogue showed, client/service_kind.hpp) is sent only the model list
// and the chat completion: every other call fails before sending
// (`PlainServiceRefusal`, client/transport/client_core.hpp).
// Every call sends the key as "x-api-key" and as "Authorization: Bearer"
// (`authed`); only chat attempts pass the limiter. Each call takes a stop
// token: stopping it abandons the request at whatever wait it is in and
// throws an `Error` carrying `http::CancelledError`.
//
// Failures are `kelvane::Error`s: a transport failure under the context
// "{METHOD} {url}"; a non-success status as `format_http_error` text of its
// own (no cause), carrying the status and body as an `HttpStatusError`; an
// undecodable answer under a context beginning "parse".
//
// This header is the front only: the records it names are declared here and
// defined in their own headers (config/runtime_config.hpp, the protocol
// headers, the chat model, client/streamed_assistant_response.hpp and
// client/stream_events.hpp), which a caller includes for what it uses. The
// state behind the front lives in client/transport/client_core.hpp.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/stream_callback.hpp"
#include "json/data.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}  // namespace kelvane::config

namespace kelvane::http {
struct Request;
}  // namespace kelvane::http

namespace kelvane::protocol {
struct RequestMetadata;
struct ModelSummary;
struct RemoteSessionCreateRequest;
struct RemoteSessionPatchRequest;
struct RemoteSessionView;
struct RemoteSessionPushEventsRequest;
struct RemoteSessionPushEventsResponse;
struct RemoteContextHandlePushRequest;
struct RemoteContextHandlePushResponse;
struct RemoteArtifactPushRequest;
struct RemoteArtifactPushResponse;
struct RemoteGlobalStatePushRequest;
struct RemoteGlobalStatePushResponse;
struct RemoteSessionEventView;
struct RemoteContextHandleView;
struct RemoteArtifactView;
struct RemoteGlobalStateView;
}  // namespace kelvane::protocol

namespace vesk_core::models {
struct ChatMessage;
struct ChatToolDefinition;
}  // namespace vesk_core::models

namespace kelvane::client {

class ClientCore;
struct ChatLimits;
struct ServiceCatalog;
struct StreamedAssistantResponse;

/// Knobs that tests turn; the defaults are the program's.
struct ClientTuning {
  /// The longest wait for each next piece of a chat stream.
  std::chrono::nanoseconds stream_piece_wait = std::chrono::seconds(30);
  /// The longest wait for the first event of a plain server's answer (when
  /// longer than the piece wait): a local server sends nothing while it
  /// reads a long prompt, at a few thousand tokens a minute on a CPU.
  std::chrono::nanoseconds plain_first_event_wait = std::chrono::minutes(10);
  /// The wait before the second and third attempt of an event push is this
  /// times 1 and times 2.
  std::chrono::nanoseconds push_retry_step = std::chrono::milliseconds(500);
  /// The window in which at most 30 chat attempts may start.
  std::chrono::nanoseconds rate_window = std::chrono::seconds(60);
};

/// The outcome of one answered cancel request.
struct CancelRequestResult {
  /// As sent, trimmed.
  std::string request_id;
  /// "agent_turn" or "request".
  std::string endpoint;
  std::uint16_t status = 0;
  /// `status` is 2xx.
  bool success = false;
  /// The answer text cut to 480 characters (then "..." follows); empty when
  /// it could not be read.
  std::string body;

  bool operator==(const CancelRequestResult&) const = default;
};

class OpenAiClient {
 public:
  /// Fails with "missing required API key" when the trimmed key is empty,
  /// or under the context "build HTTP client".
  explicit OpenAiClient(config::RuntimeConfig config, ClientTuning tuning = {});

  /// The settings, with the trimmed key and base URL.
  const config::RuntimeConfig& config() const;
  /// The base URL without trailing "/".
  const std::string& base_url() const;
  /// The base URL followed by `path` (which begins with "/"). A base URL
  /// whose path holds a version segment ("v", digits, then optional
  /// letters: v1, v1beta, v4) is the API root: a path's leading "/v1" is
  /// then left out ("http://host/v1" + "/v1/models" is "http://host/v1/models").
  std::string url(std::string_view path) const;

  /// Adds the client's key to `request` as "x-api-key" and as
  /// "authorization: Bearer <key>", and hands it back.
  http::Request& authed(http::Request& request) const;

  // --- Streamed chat completion ------------------------------------------

  /// Posts one streamed chat-completions request and returns the finished
  /// reply, retrying queued answers, transient HTTP failures and replies
  /// that stopped after a bracketed tool-call prefix within their budgets
  /// and windows. `on_event` sees the reply as it grows, progress frames and
  /// retry notices, on this thread.
  StreamedAssistantResponse stream_chat(std::vector<vesk_core::models::ChatMessage> messages,
                                        const std::vector<vesk_core::models::ChatToolDefinition>& tools,
                                        protocol::RequestMetadata metadata,
                                        const StreamChatCallback& on_event, std::stop_token stop = {}) const;
  /// As above, with `tools_json` the "tools" text of `tools`
  /// (`protocol::write_chat_tools`), written once by a caller that offers
  /// the same list with every request. `while_answered` is work of the
  /// caller's done on this thread while the service works on the request:
  /// called once, when the first request has gone out (`http::Request::on_sent`),
  /// or before a pause between attempts at the latest; not called when the
  /// call fails without either. It must not throw.
  StreamedAssistantResponse stream_chat(std::vector<vesk_core::models::ChatMessage> messages,
                                        const std::vector<vesk_core::models::ChatToolDefinition>& tools,
                                        std::string_view tools_json, protocol::RequestMetadata metadata,
                                        const StreamChatCallback& on_event, std::stop_token stop = {},
                                        std::function<void()> while_answered = {}) const;

  /// The output limit ("max_tokens") and the context window chat requests
  /// are made to fit: the settings' `request_max_tokens` and
  /// `context_limit_tokens`, lowered by what the service's refusals stated
  /// in this process (client/transport/chat_limits.hpp). A chat request
  /// refused for its size carries `ChatLimitsLowered` when these changed:
  /// built again within them, it may be sent once more.
  ChatLimits chat_limits() const;

  // --- Model catalogue ---------------------------------------------------

  // Each catalogue request waits for the answer as `ClientCore::usual_waits`
  // says, so a server that never answers fails the request.

  /// The catalogue as this process knows it (client/service_catalog.hpp):
  /// asked once per base URL and key with `read_service_catalog`
  /// (advisory), the first answer kept for the rest of the process.
  ServiceCatalog service_catalog(std::stop_token stop = {}) const;
  /// How a plain server's failing or unreadable /v1/models counts: as the
  /// call's failure, or as a catalogue without models that says why.
  enum class CatalogRule { Strict, Advisory };
  /// Asks the service for its catalogue and records its kind: GET
  /// /v1/agent-capabilities (skipped once the service is known to be
  /// plain); when that answers 404, 405 or 2xx without models, GET
  /// /v1/models. Under `Advisory` a failure of the model list other than
  /// 401, 403 or a stop is kept in `list_failure`.
  ServiceCatalog read_service_catalog(std::stop_token stop = {},
                                      CatalogRule rule = CatalogRule::Advisory) const;
  /// The models of `read_service_catalog` under `Strict`.
  std::vector<protocol::ModelSummary> list_models(std::stop_token stop = {}) const;
  /// The two halves of `list_models`. GET /v1/agent-capabilities as
  /// catalogue entries, or nothing when the service answers 404 or 405, or
  /// 2xx with no models listed.
  std::optional<std::vector<protocol::ModelSummary>> list_agent_capability_models(
      std::stop_token stop = {}) const;
  /// GET /v1/models (its `data` list, or a bare list).
  std::vector<protocol::ModelSummary> list_plain_models(std::stop_token stop = {}) const;
  /// The first listed summary whose id equals `model` exactly; fails with
  /// "model '{model}' was not returned by /v1/models" when there is none.
  protocol::ModelSummary validate_model(std::string_view model, std::stop_token stop = {}) const;

  // --- Plain JSON calls --------------------------------------------------

  /// POSTs `body` to `url` of `path` (given with or without its leading
  /// "/") and returns the answer as any JSON value.
  kelvane::json::Data post_json_data(std::string_view path, const nlohmann::json& body,
                                     std::stop_token stop = {}) const;
  /// `post_json_data` as the library's value. A template, so that only a
  /// file that reads the answer makes the library's code for it.
  template <class Json = nlohmann::json>
  Json post_json_value(std::string_view path, const nlohmann::json& body, std::stop_token stop = {}) const {
    kelvane::json::Data answer = post_json_data(path, body, std::move(stop));
    return std::move(static_cast<Json&>(*answer));
  }
  /// POST /v1/kelvane/sessions: registers a new session with the service,
  /// one attempt. A non-success status fails as "create remote session
  /// failed", an unreadable answer under "parse remote session".
  protocol::RemoteSessionView create_remote_session(const protocol::RemoteSessionCreateRequest& request,
                                                    std::stop_token stop = {}) const;
  /// GET /v1/kelvane/sessions with "project_id" (when given) and "limit".
  std::vector<protocol::RemoteSessionView> list_remote_sessions(const std::optional<std::string>& project_id,
                                                                std::uint32_t limit,
                                                                std::stop_token stop = {}) const;
  protocol::RemoteSessionView patch_remote_session(std::string_view remote_id,
                                                   const protocol::RemoteSessionPatchRequest& request,
                                                   std::stop_token stop = {}) const;

  // --- Remote-session pushes and cancellation ----------------------------

  /// Up to three attempts: a transport failure or 429/502/503/504 is tried
  /// again after 500 ms, then 1000 ms.
  protocol::RemoteSessionPushEventsResponse push_remote_session_events(
      std::string_view remote_id, const protocol::RemoteSessionPushEventsRequest& request,
      std::stop_token stop = {}) const;
  protocol::RemoteContextHandlePushResponse push_remote_context_handles(
      std::string_view remote_id, const protocol::RemoteContextHandlePushRequest& request,
      std::stop_token stop = {}) const;
  /// One attempt each, no retry. A non-success status fails as "push
  /// remote artifacts failed" or "push remote global state failed", an
  /// unreadable answer under "parse push artifacts response" or "parse push
  /// global state response".
  protocol::RemoteArtifactPushResponse push_remote_artifacts(
      std::string_view remote_id, const protocol::RemoteArtifactPushRequest& request,
      std::stop_token stop = {}) const;
  protocol::RemoteGlobalStatePushResponse push_remote_global_state(
      const protocol::RemoteGlobalStatePushRequest& request, std::stop_token stop = {}) const;
  // --- Remote-session reads ---------------------------------------------

  /// One GET each, no retry. A non-success status fails as
  /// "get remote session failed", "pull remote session events failed",
  /// "get remote context handles failed", "get remote artifacts failed" or
  /// "get remote global state failed"; an unreadable answer under
  /// "parse remote session", "parse remote session events",
  /// "parse remote context handles", "parse remote artifacts" or
  /// "parse remote global state".
  protocol::RemoteSessionView get_remote_session(std::string_view remote_id, std::stop_token stop = {}) const;
  /// The events after `after_seq` ("?after_seq=N", then "&limit=L" when a
  /// limit is given).
  std::vector<protocol::RemoteSessionEventView> pull_remote_session_events(std::string_view remote_id,
                                                                           std::uint64_t after_seq,
                                                                           std::optional<std::uint64_t> limit,
                                                                           std::stop_token stop = {}) const;
  std::vector<protocol::RemoteContextHandleView> get_remote_context_handles(std::string_view remote_id,
                                                                            std::stop_token stop = {}) const;
  std::vector<protocol::RemoteArtifactView> get_remote_artifacts(std::string_view remote_id,
                                                                 std::stop_token stop = {}) const;
  /// The sections of state kept for no single session.
  std::vector<protocol::RemoteGlobalStateView> get_remote_global_state(std::stop_token stop = {}) const;

  /// One cancel request to `path`; any answered status is a result.
  CancelRequestResult post_cancel(std::string_view request_id, std::string_view endpoint,
                                  std::string_view path, std::stop_token stop = {}) const;
  /// The agent-turn cancel endpoint, then (when it answers without success)
  /// the plain request endpoint.
  CancelRequestResult cancel_request(std::string_view request_id, std::stop_token stop = {}) const;

 private:
  std::shared_ptr<const ClientCore> core_;
};

}  // namespace kelvane::client
