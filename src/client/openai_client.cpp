/*
 * Implements catalogue lookup, plain JSON posts and request cancellation on top of one shared
 * `ClientCore`, which builds the URLs and sends the requests. A catalogue read tries the
 * agent-capabilities route first and turns to the plain model list when that yields nothing,
 * recording which kind of service answered. That record lets a later read skip the first request.
 * The calls look at the status before the body, so a refused request is reported by its status
 * even when its body could not be read. Cancellation treats a non-success status as a result, and
 * raises an error only after both of its routes have answered without success.
 */
#include "client/openai_client.hpp"

#include <fmt/core.h>

#include "client/http_error.hpp"
#include "client/service_catalog.hpp"
#include "client/transport/client_core.hpp"
#include "client/transport/response_text.hpp"
#include "http/url.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "protocol/model_catalog.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {

OpenAiClient::OpenAiClient(config::RuntimeConfig config, ClientTuning tuning)
    : core_(std::make_shared<const ClientCore>(std::move(config), tuning)) {}

const config::RuntimeConfig& OpenAiClient::config() const { return core_->config(); }

const std::string& OpenAiClient::base_url() const { return core_->config().api_base_url; }

std::string OpenAiClient::url(std::string_view path) const { return core_->url(path); }

http::Request& OpenAiClient::authed(http::Request& request) const { return core_->authed(request); }

// --- Model catalogue ---------------------------------------------------------

namespace {

// Whether a 2xx agent-capabilities body is meant as the catalogue: JSON
// with one of its members (or its positional array form). Anything else
// (LM Studio's {"error": …} for a route it does not know, a page that is
// not JSON) is an answer without models.
bool reads_as_capabilities(std::string_view body) {
  // Text that is not JSON gives no value here instead of an error, so a web page answered with 200
  // leads on to the plain list.
  const std::optional<json::Data> value = json::parse_data_if_valid(body);
  if (!value) return false;
  if (json::is_array(*value)) return true;
  // Presence of a member is enough, whatever it holds: {"models": []} passes here and is turned
  // away later, when the summaries come out empty.
  return json::find_member(*value, "models") != nullptr ||
         json::find_member(*value, "default_model") != nullptr ||
         json::find_member(*value, "aliases") != nullptr;
}

}  // namespace

std::vector<protocol::ModelSummary> OpenAiClient::list_models(std::stop_token stop) const {
  // Under `Strict` a failing model list throws, so no `list_failure` is lost by returning the
  // models alone.
  return read_service_catalog(std::move(stop), CatalogRule::Strict).models;
}

ServiceCatalog OpenAiClient::read_service_catalog(std::stop_token stop, CatalogRule rule) const {
  ServiceCatalog catalog;
  if (!is_plain_service(base_url())) {
    // `stop` is copied, not moved, because the plain list below may still need it. A lookup that
    // throws, for example on a 500, leaves the recorded kind untouched.
    if (auto models = list_agent_capability_models(stop)) {
      remember_service_kind(base_url(), ServiceKind::Hosted);
      catalog.kind = ServiceKind::Hosted;
      catalog.models = std::move(*models);
      return catalog;
    }
  }
  // Recorded before the list is requested, so the kind stays known even if /v1/models then fails.
  remember_service_kind(base_url(), ServiceKind::Plain);
  catalog.kind = ServiceKind::Plain;
  if (rule == CatalogRule::Strict) {
    catalog.models = list_plain_models(std::move(stop));
    return catalog;
  }
  try {
    catalog.models = list_plain_models(stop);
  } catch (const Error& e) {
    // Only a refused key or a stop ends here; the rest leaves the turn to
    // the configured model.
    const auto* status = e.find<HttpStatusError>();
    // A transport failure carries no status, so it is kept like a 500 is; a 401 goes on to the
    // caller.
    if (is_cancelled(e) || (status != nullptr && (status->status == 401 || status->status == 403))) throw;
    // The marker goes on the stored copy, since the caught error is const.
    catalog.list_failure = e;
    catalog.list_failure->add_marker(AdvisoryListFailure{});
  }
  return catalog;
}

std::optional<std::vector<protocol::ModelSummary>> OpenAiClient::list_agent_capability_models(
    std::stop_token stop) const {
  const HostedAnswer answer = core_->send("GET", url("/v1/agent-capabilities"), std::nullopt, std::move(stop),
                                          ClientCore::Auth::ApiKey, core_->usual_waits());
  // Only these two statuses mean that the route is absent. Others, such as 401 or 503, throw
  // below, so a hosted service in trouble is not recorded as plain.
  if (answer.status == 404 || answer.status == 405) return std::nullopt;
  if (!answer.success()) {
    throw http_status_error("agent capability lookup failed", answer.status, answer.text());
  }
  // A body that failed to arrive is not judged by its content: it skips this test and is thrown
  // below under the parse context.
  if (!answer.body_error && !reads_as_capabilities(answer.body)) return std::nullopt;
  std::vector<protocol::ModelSummary> models = with_context("parse agent capabilities", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_agent_capabilities_response(answer.body).into_model_summaries();
  });
  // An empty list counts as no answer, which sends `read_service_catalog` on to /v1/models.
  if (models.empty()) return std::nullopt;
  return models;
}

std::vector<protocol::ModelSummary> OpenAiClient::list_plain_models(std::stop_token stop) const {
  const HostedAnswer answer = core_->send("GET", url("/v1/models"), std::nullopt, std::move(stop),
                                          ClientCore::Auth::ApiKey, core_->usual_waits());
  if (!answer.success()) throw http_status_error("model lookup failed", answer.status, answer.text());
  // The stored body error is thrown inside the callback so that it gains the same context as a
  // decoding failure.
  return with_context("parse model list", [&] {
    if (answer.body_error) throw *answer.body_error;
    return protocol::read_models_response(answer.body).data;
  });
}

protocol::ModelSummary OpenAiClient::validate_model(std::string_view model, std::stop_token stop) const {
  std::vector<protocol::ModelSummary> models = list_models(std::move(stop));
  for (auto& summary : models) {
    // `summary` is a reference into the local vector, so the explicit move is what avoids a copy.
    if (summary.id == model) return std::move(summary);
  }
  throw Error(fmt::format("model '{}' was not returned by /v1/models", model));
}

// --- Plain JSON calls ----------------------------------------------------------

json::Data OpenAiClient::post_json_data(std::string_view path, const nlohmann::json& body,
                                        std::stop_token stop) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  // With the leading slashes stripped, "v1/x", "/v1/x" and "//v1/x" all become "/v1/x".
  std::string route = "/";
  route += path;
  const std::string full_url = url(route);
  const HostedAnswer answer = core_->send("POST", full_url, json::dump_compact(body), stop);
  if (!answer.success()) throw http_status_error("request failed", answer.status, answer.text());
  return with_context([&] { return fmt::format("parse {}", full_url); },
                      [&] {
                        if (answer.body_error) throw *answer.body_error;
                        return json::to_data(json::parse(answer.body));
                      });
}

// --- Cancellation ----------------------------------------------------------------

CancelRequestResult OpenAiClient::post_cancel(std::string_view request_id, std::string_view endpoint,
                                              std::string_view path, std::stop_token stop) const {
  // A status such as 404 is returned with `success` false, leaving the caller to decide; an error
  // thrown by `send` passes through.
  const std::string full_url = url(path);
  const HostedAnswer answer = core_->send("POST", full_url, std::nullopt, stop);
  CancelRequestResult result;
  result.request_id = std::string(request_id);
  result.endpoint = std::string(endpoint);
  result.status = static_cast<std::uint16_t>(answer.status);
  result.success = answer.success();
  result.body = truncate_text(answer.text(), 480);
  return result;
}

CancelRequestResult OpenAiClient::cancel_request(std::string_view request_id, std::stop_token stop) const {
  // Trimmed before the test, so an id of blanks alone is refused without sending anything.
  const std::string id(text::trim(request_id));
  if (id.empty()) throw Error("cannot cancel request without a request id");
  // Only the path uses the encoded form; the results carry the trimmed id. An id "a/b" stays one
  // segment, "a%2Fb".
  const std::string segment = http::encode_path_segment(id);
  // The second route is tried only after an answer without success: if this call throws, as on a
  // stop, cancellation ends here.
  CancelRequestResult first = post_cancel(id, "agent_turn", "/v1/agent-turns/" + segment + "/cancel", stop);
  if (first.success) return first;
  CancelRequestResult second = post_cancel(id, "request", "/v1/request/" + segment + "/cancel", stop);
  if (second.success) return second;
  // The last answer's status is the one the error carries.
  throw Error(fmt::format("cancel request failed via {} (HTTP {}) and {} (HTTP {}): {}", first.endpoint,
                          first.status, second.endpoint, second.status, second.body),
              HttpStatusError(second.status, second.body));
}

}  // namespace kelvane::client
