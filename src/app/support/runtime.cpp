/*
 * Combines file, command-line and session settings into a runtime configuration and settles which
 * model it uses. `resolve_runtime` finalizes the same inputs twice: first with a placeholder
 * model, to be able to ask for the catalogue, then with the id chosen from the answer.
 * `local_runtime` makes no catalogue request and fills a missing key or model with a placeholder.
 * `validate_model_and_take_limits` instead checks a model already set and updates the settings in
 * place.
 */
#include "app/support/runtime.hpp"

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "client/openai_client.hpp"
#include "client/service_catalog.hpp"
#include "config/file_config.hpp"
#include "enums/enum_names.hpp"
#include "model_catalog/model_catalog.hpp"

namespace kelvane::app {

using protocol::ModelSummary;

// Any source other than the command line counts as saved, an unset one included.
model_catalog::ModelRequest model_request_from(config::SettingSource source) {
  return source == config::SettingSource::CommandLine ? model_catalog::ModelRequest::FromCommandLine
                                                      : model_catalog::ModelRequest::Saved;
}

ModelSummary select_configured_model(std::span<const ModelSummary> catalogue, std::string_view api_base_url,
                                     const std::optional<std::string>& requested,
                                     model_catalog::ModelRequest request, model_catalog::Runnable runnable) {
  // A plain server's list is advisory: a model it does not list (Azure's
  // deployment names, Ollama's untagged names) is still the one asked for.
  if (requested && *requested != model_catalog::kLegacyModelId &&
      client::keep_unlisted_model(api_base_url, *requested, catalogue)) {
    // Nothing but the id is known of an unlisted model, so the other fields keep their defaults.
    ModelSummary configured;
    configured.id = *requested;
    return configured;
  }
  // Reached when no model was requested, when the legacy id was, or when the requested one is not
  // to be kept as unlisted.
  return model_catalog::select_model(catalogue, requested, request, runnable);
}

ResolvedRuntime resolve_runtime(const config::AppPaths& paths, const cli::Cli& cli,
                                const std::optional<config::SessionSettings>& session,
                                const FetchCatalog& fetch_catalog) {
  config::RuntimeConfigInputs inputs =
      config::resolve_runtime_inputs(paths, config::load_file_config(paths), cli.overrides, session);
  // Stays empty when an advisory failure is let pass below; selection then works on an empty list,
  // and the result carries it too.
  std::vector<ModelSummary> catalogue;
  try {
    // `inputs` is not moved here, since the selection and the final configuration still read it.
    catalogue = fetch_catalog(config::finalize_runtime_config(inputs, std::string(kCatalogPlaceholderModel)));
  } catch (const Error& e) {
    // A plain server's list that failed leaves a configured model to go on
    // with (the selection below warns once); without one there is nothing.
    if (e.find<client::AdvisoryListFailure>() == nullptr || !inputs.model) throw;
  }
  ModelSummary chosen =
      select_configured_model(catalogue, inputs.settings.api_base_url, inputs.model,
                              model_request_from(inputs.sources.of(&config::FileConfig::model)),
                              model_catalog::Runnable::NotRequired);
  config::RuntimeConfig runtime = config::finalize_runtime_config(std::move(inputs), chosen.id);
  return ResolvedRuntime{std::move(chosen), std::move(runtime), std::move(catalogue)};
}

LocalRuntime local_runtime(const config::AppPaths& paths, const cli::Cli& cli,
                           const std::optional<config::SessionSettings>& session) {
  config::RuntimeConfigInputs inputs =
      config::resolve_settings(paths, config::load_file_config(paths), cli.overrides, session);
  // The test is on where the key came from, not on its text, so a key that was set is left alone.
  if (inputs.sources.of(&config::FileConfig::api_key) == config::SettingSource::Unset) {
    inputs.settings.api_key = std::string(kLocalAgenticPlaceholder);
  }
  std::string model = inputs.model.value_or(std::string(kLocalAgenticPlaceholder));
  // Copied before `inputs` is moved into the finalizing call. It still reports the key as unset
  // when the placeholder was filled in, which lets a caller tell the two apart.
  config::SettingSources sources = inputs.sources;
  return LocalRuntime{config::finalize_runtime_config(std::move(inputs), std::move(model)), sources};
}

std::string runtime_startup_summary(const ResolvedRuntime& resolved) {
  const auto summary = model_catalog::summarize_catalog(resolved.models);
  // The strongest state wins: runnable gives "Ready", tool-capable but not runnable gives
  // "Waiting", and neither keeps "Selected".
  std::string_view label = "Selected";
  if (model_catalog::model_is_runnable_for_kelvane(resolved.model)) {
    label = "Ready";
  } else if (model_catalog::model_is_tool_capable(resolved.model)) {
    label = "Waiting";
  }
  return fmt::format("{}: {} on {} ({}, {} runnable / {} public model{}, mode {})", label, resolved.model.id,
                     resolved.runtime.api_base_url, model_catalog::describe_model_state(resolved.model),
                     summary.runnable_count, summary.public_count, summary.public_count == 1 ? "" : "s",
                     enums::to_string(resolved.runtime.interaction_mode));
}

void validate_model_and_take_limits(config::RuntimeConfig& settings) {
  const client::OpenAiClient client(settings);
  const client::ServiceCatalog catalog = client.service_catalog();
  // An unlisted model that is kept has no entry to take limits from, so the settings stay as they
  // were.
  if (client::keep_unlisted_model(settings.api_base_url, settings.model, catalog.models)) return;
  // Points into `catalog.models`, so `catalog` has to outlive its use.
  const protocol::ModelSummary* listed = client::listed_model(catalog.models, settings.model);
  if (listed == nullptr)
    throw Error(fmt::format("model '{}' was not returned by /v1/models", settings.model));
  const protocol::ModelSummary& model = *listed;
  // A catalogue that states no limits reports them as 0: taken as a limit,
  // that would refuse every request, so only a real one counts.
  if (model.max_output_tokens.value_or(0) > 0) settings.request_max_tokens = *model.max_output_tokens;
  // The two limits are taken independently: an entry with 8192 output tokens and no context size
  // changes `request_max_tokens` to 8192 and leaves `context_limit_tokens` alone.
  if (model.max_context_tokens.value_or(0) > 0) settings.context_limit_tokens = *model.max_context_tokens;
}

}  // namespace kelvane::app
