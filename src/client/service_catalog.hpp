#pragma once
// The model catalogue of a service as this process knows it, and what it
// decides: the kind of service (client/service_kind.hpp) and, for a plain
// OpenAI-compatible server, whether a model it does not list goes on as
// configured.
//
// A service whose /v1/agent-capabilities answers 2xx with at least one
// model is the hosted service; any other (404, 405, or a 2xx answer without
// models, such as LM Studio's 200 {"error": …} for routes it does not know)
// is plain, and its catalogue is its /v1/models. A failure of
// /v1/agent-capabilities itself (a 5xx, a transport failure) stays a
// failure. A plain server's list is advisory: one that fails (but for 401
// and 403) or cannot be read leaves the catalogue empty with the reason.
//
// `OpenAiClient::service_catalog` asks once per process for each base URL
// and key: the first answer that is not a failure is kept. Safe from any
// thread.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/service_kind.hpp"
#include "error/error.hpp"
#include "protocol/model_catalog.hpp"

namespace kelvane::client {

/// Marks the failure of a plain server's model list, which leaves the
/// turn to the configured model instead of ending it.
struct AdvisoryListFailure : ErrorMarker {};

struct ServiceCatalog {
  ServiceKind kind = ServiceKind::Unknown;
  /// The entries in the service's order.
  std::vector<protocol::ModelSummary> models;
  /// A plain server's /v1/models that failed or could not be read: why
  /// (carrying `AdvisoryListFailure`). `models` is then empty.
  std::optional<Error> list_failure;
};

/// True when a plain server at `base_url` goes on with `model` although
/// `models`, its catalogue, does not list it (or its list could not be
/// read). Logs the one warning that says what was found, once per process
/// for a base URL and model. False for any other service, for a listed
/// model, and for an unknown kind.
bool keep_unlisted_model(std::string_view base_url, std::string_view model,
                         std::span<const protocol::ModelSummary> models);

/// The first entry of `models` whose id is `model`, or nullptr.
const protocol::ModelSummary* listed_model(std::span<const protocol::ModelSummary> models,
                                           std::string_view model);

/// Keeps why the list of the plain server at `base_url` could not be read,
/// for the warning of `keep_unlisted_model`.
void remember_list_failure(std::string_view base_url, const Error& failure);

/// Forgets the catalogues, list failures, warnings and kinds learned for
/// `base_url` and the base URLs below it (a test's new server on a port an
/// earlier one had).
void forget_service(std::string_view base_url);

}  // namespace kelvane::client
