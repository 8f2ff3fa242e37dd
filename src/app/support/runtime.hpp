#pragma once
// How commands get their settings: those of commands that talk to a model
// (`resolve_runtime`, which chooses the model with
// `model_catalog::select_model`), those of commands that stay local
// (`local_runtime`), and the one-line start-up summary.
//
// Catalogue requests go through a `FetchCatalog` function, so that the
// commands here can be exercised without the hosted service;
// `hosted_catalog` is the real one.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/fetch_catalog.hpp"
#include "config/app_paths.hpp"
#include "config/runtime_config.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/select_model.hpp"
#include "protocol/model_catalog.hpp"

namespace kelvane::cli {
struct Cli;
}
namespace kelvane::app {

using model_catalog::kCatalogPlaceholderModel;
/// API key and model of local-only commands when none is configured.
inline constexpr std::string_view kLocalAgenticPlaceholder = "__local_agentic__";
/// Model recorded by `verify` for a session it creates without `--model`.
inline constexpr std::string_view kVerifyPlaceholderModel = "__kelvane_verify__";

/// The catalogue request of the hosted API client.
FetchCatalog hosted_catalog();

struct ResolvedRuntime {
  protocol::ModelSummary model;                ///< the chosen entry
  config::RuntimeConfig runtime;               ///< settings with the chosen model
  std::vector<protocol::ModelSummary> models;  ///< the whole catalogue, service order
};

/// How `select_model` is to treat a model request with this source: one
/// from the command line must be usable, any other is a saved preference.
model_catalog::ModelRequest model_request_from(config::SettingSource source);

/// `model_catalog::select_model`, but for a plain OpenAI-compatible server
/// at `api_base_url` whose catalogue does not list the `requested` model:
/// that one is kept as configured (an entry without capability metadata),
/// with the one warning `client::keep_unlisted_model` gives.
protocol::ModelSummary select_configured_model(std::span<const protocol::ModelSummary> catalogue,
                                               std::string_view api_base_url,
                                               const std::optional<std::string>& requested,
                                               model_catalog::ModelRequest request,
                                               model_catalog::Runnable runnable);

/// Settings from the file and the command line, fetching the catalogue and
/// choosing the model (`select_configured_model`). Errors pass through
/// unchanged, but for a plain server's failed list when a model is
/// configured: that one goes on.
ResolvedRuntime resolve_runtime(const config::AppPaths& paths, const cli::Cli& cli,
                                const std::optional<config::SessionSettings>& session,
                                const FetchCatalog& fetch_catalog);

/// The settings of a command that stays local, and where each came from.
struct LocalRuntime {
  /// A missing key or model is "__local_agentic__" here; its source stays
  /// `Unset`.
  config::RuntimeConfig settings;
  config::SettingSources sources;
};

/// The settings from config.toml and the command line, without contacting
/// the service; the one resolution every local command works from. Throws
/// the configuration file's errors.
LocalRuntime local_runtime(const config::AppPaths& paths, const cli::Cli& cli,
                           const std::optional<config::SessionSettings>& session = std::nullopt);

/// Checks `settings.model` against the catalogue (`OpenAiClient::
/// service_catalog`, "model '{model}' was not returned by /v1/models" when
/// it is not there) and takes the output and context token limits its entry
/// states into `settings`. A plain server's unlisted model goes on as
/// configured, without limits. Throws the client's and the check's errors
/// unchanged.
void validate_model_and_take_limits(config::RuntimeConfig& settings);

/// "Ready: <id> on <url> (<state>, R runnable / P public model[s], mode <m>)";
/// "Waiting" or "Selected" instead of "Ready" when the model cannot run now.
std::string runtime_startup_summary(const ResolvedRuntime& resolved);

}  // namespace kelvane::app
