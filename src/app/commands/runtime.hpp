#pragma once
// How commands get their settings: the one model-selection policy
// (`select_model`), the settings of commands that talk to a model
// (`resolve_runtime`), of commands that stay local (`local_runtime`), the
// command-line overrides and the one-line start-up summary.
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

#include "cli/commands.hpp"
#include "config/app_paths.hpp"
#include "config/runtime_config.hpp"
#include "protocol/model_catalog.hpp"

namespace kelvane::app {

/// Model of throwaway settings built only to ask for the catalogue.
inline constexpr std::string_view kCatalogPlaceholderModel = "__kelvane_model_catalog__";
/// API key and model of local-only commands when none is configured.
inline constexpr std::string_view kLocalAgenticPlaceholder = "__local_agentic__";
/// Model recorded by `verify` for a session it creates without `--model`.
inline constexpr std::string_view kVerifyPlaceholderModel = "__kelvane_verify__";

/// Asks the hosted service for its model catalogue with `settings` (base
/// URL and key); the entries in the service's order.
using FetchCatalog =
    std::function<std::vector<protocol::ModelSummary>(const config::RuntimeConfig& settings)>;

/// The catalogue request of the hosted API client.
FetchCatalog hosted_catalog();

struct ResolvedRuntime {
  protocol::ModelSummary model;                ///< the chosen entry
  config::RuntimeConfig runtime;               ///< settings with the chosen model
  std::vector<protocol::ModelSummary> models;  ///< the whole catalogue, service order
};

/// Chat and tools, or no capability metadata and not reported with 0 nodes.
bool model_is_tool_capable(const protocol::ModelSummary& model);

/// The model-selection policy. `requested_is_saved`: the request came from
/// the configuration file or a session rather than the command line, so an
/// unusable one is dropped silently. `require_runnable`: the choice must be
/// able to run now. Throws a `FriendlyMessageError` with guidance, or a
/// plain error for the legacy id and an empty catalogue.
protocol::ModelSummary select_model(std::span<const protocol::ModelSummary> catalogue,
                                    const std::optional<std::string>& requested, bool requested_is_saved,
                                    bool require_runnable);

/// The command line's base URL, key, model, modes and theme.
config::RuntimeOverrides runtime_overrides_from_cli(const cli::Cli& cli);

/// Settings from the file and the command line, fetching the catalogue and
/// choosing the model. Errors pass through unchanged.
ResolvedRuntime resolve_runtime(const config::AppPaths& paths, const cli::Cli& cli,
                                const std::optional<config::SessionSettings>& session,
                                const FetchCatalog& fetch_catalog);

/// Settings without contacting the service; a missing key or model becomes
/// "__local_agentic__".
config::RuntimeConfig local_runtime(const config::AppPaths& paths, const cli::Cli& cli);

/// "Ready: <id> on <url> (<state>, R runnable / P public model[s], mode <m>)";
/// "Waiting" or "Selected" instead of "Ready" when the model cannot run now.
std::string runtime_startup_summary(const ResolvedRuntime& resolved);

}  // namespace kelvane::app
