#pragma once
// What every copy of one `OpenAiClient` shares: the settings (API key and
// base URL trimmed), the knobs, the process's pooled HTTP client (one for
// all cores) and the request-start limiter; and the one plain hosted call
// beneath the catalogue, JSON and remote-session calls (`send`). Internal to
// the client module: only its sources include this, so that the front stays
// light.
//
// Immutable once built but for the limiter, which is behind its own mutex;
// any number of threads may use one core at once.

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/openai_client.hpp"
#include "client/transport/rate_limiter.hpp"
#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "http/http_client.hpp"

namespace kelvane::client {

/// Marks a call refused before sending because the service is a plain
/// OpenAI-compatible server, which has no such route.
struct PlainServiceRefusal : ErrorMarker {};

/// A hosted answer whose status came back.
struct HostedAnswer {
  int status = 0;
  http::Headers headers;
  std::string body;
  /// The body broke off (or timed out) before its end; `body` holds what
  /// arrived. A caller treats an unreadable body of a non-success answer as
  /// empty and fails a success answer under its "parse" context.
  std::optional<Error> body_error;
  /// The key the call sent, which `body` and `text()` never hold; empty
  /// when none was sent.
  std::string sent_key;

  bool success() const { return status >= 200 && status <= 299; }
  /// The body as text (decoded by its charset, the key redacted), empty
  /// when unreadable.
  std::string text() const;
};

/// How long a call waits for the answer's head and for each piece of its
/// body; nothing means without limit.
struct CallWaits {
  http::WaitLimit head = http::kNoLimit;
  http::WaitLimit piece = http::kNoLimit;
};

class ClientCore {
 public:
  /// Fails with "missing required API key" when the trimmed key is empty,
  /// or under the context "build HTTP client".
  ClientCore(config::RuntimeConfig config, ClientTuning tuning);
  /// Whether the settings must carry a key: the account pairing calls are
  /// made before there is one.
  enum class KeyRule { Required, Optional };
  ClientCore(config::RuntimeConfig config, ClientTuning tuning, KeyRule key_rule);

  const config::RuntimeConfig& config() const { return config_; }
  const ClientTuning& tuning() const { return tuning_; }
  const http::Client& http() const { return http_; }

  /// The base URL followed by `path` (which begins with "/"), as `api_url`
  /// joins them.
  std::string url(std::string_view path) const;
  /// Adds the key to `request` as "x-api-key" and as
  /// "authorization: Bearer <key>", and hands it back.
  http::Request& authed(http::Request& request) const;

  enum class Auth { ApiKey, None };
  /// The client's usual waits: the head within `command_timeout_secs` (at
  /// least one second), each body piece within the stream piece wait.
  CallWaits usual_waits() const;

  /// One hosted call: `method` to `url`, the JSON `body` when given, the key
  /// unless `auth` is None. Waits as `waits` says (connecting always has the
  /// HTTP client's limit) for the answer and its body, of which at most
  /// `kMaxAnswerBytes` is read (answer_limit.hpp: past it the call throws).
  /// A transport failure or a head that came too late throws under the
  /// context "{method} {url}". The key sent is redacted from the body (as
  /// JSON text: the names of members stay).
  ///
  /// To a plain OpenAI-compatible server (client/service_kind.hpp) only
  /// "GET …/models" is sent: any other call fails at once, before sending,
  /// with "{method} {url} is not sent to a plain OpenAI-compatible server"
  /// carrying `PlainServiceRefusal`.
  HostedAnswer send(std::string_view method, const std::string& url, std::optional<std::string> json_body,
                    std::stop_token stop = {}, Auth auth = Auth::ApiKey, CallWaits waits = {}) const;

  /// Replaces the client's key in `text` with "[redacted]"
  /// (`redact_key`), or in the JSON text `json_text` (`redact_key_in_json`).
  void redact(std::string& text) const;
  void redact_json(std::string& json_text) const;

  /// Records one request start in the limiter and returns the wait before
  /// it; the limiter's lock is released before returning.
  std::chrono::nanoseconds acquire_start() const;

 private:
  config::RuntimeConfig config_;
  ClientTuning tuning_;
  http::Client http_;
  mutable std::mutex limiter_mutex_;
  mutable RateLimiter limiter_;  // guarded by `limiter_mutex_`
};

/// True when the path of `base_url` holds a version segment ("v", digits,
/// then optional letters: v1, v1beta, v4): the base is then the API root.
bool base_url_is_api_root(std::string_view base_url);
/// `base_url` followed by `path` (which begins with "/v1/" or "/"): for an
/// API root without the path's leading "/v1".
std::string api_url(std::string_view base_url, std::string_view path);

/// The error carries `http::CancelledError`: the call was stopped.
bool is_cancelled(const Error& e);
/// Waits `d`; throws "request cancelled" (with `http::CancelledError`) when
/// `stop` is requested first.
void sleep_or_cancel(std::chrono::nanoseconds d, std::stop_token stop);

}  // namespace kelvane::client
