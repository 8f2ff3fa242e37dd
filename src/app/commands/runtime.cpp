/*
 * Turns the configuration file, command line and model catalogue into the settings a command runs
 * with. `resolve_runtime` merges the first two, fetches the catalogue with provisional settings,
 * lets `select_model` pick an entry and then finalizes the same inputs with that entry's id.
 * `select_model` narrows the catalogue to published, tool-capable and runnable lists; it honours a
 * usable request and otherwise falls back to `choose_automatically` or throws, depending on where
 * the request came from. `local_runtime` takes a shorter path that fetches nothing and fills gaps
 * with placeholders.
 */
#include "app/commands/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "enums/enum_names.hpp"
#include "error/error.hpp"
#include "model_catalog/model_catalog.hpp"

namespace kelvane::app {
namespace {

using protocol::ModelSummary;
using Refs = std::vector<model_catalog::ModelRef>;

constexpr std::string_view kLegacyMessage =
    "legacy public model id 'local-coder' is no longer supported. Run `kelvane models` and pass a real model "
    "id.";
constexpr std::string_view kEmptyCatalogMessage =
    "no real models were returned by /v1/models. Run `kelvane models` to inspect the available real model "
    "ids.";

// The marker must be built before `text` is moved into the error, since both carry the message.
Error friendly(std::string text) {
  FriendlyMessageError marker(text);
  return Error(std::move(text), std::move(marker));
}

std::string joined_ids(const Refs& entries) {
  std::string out;
  for (const ModelSummary& m : entries) {
    if (!out.empty()) out += ", ";
    out += m.id;
  }
  return out;
}

bool has_legacy_entry(std::span<const ModelSummary> catalogue) {
  return std::any_of(catalogue.begin(), catalogue.end(), model_catalog::is_legacy_model);
}

const ModelSummary* first_default(const Refs& entries) {
  for (const ModelSummary& m : entries) {
    if (m.is_default) return &m;
  }
  return nullptr;
}

// The routed entry with the smallest priority key; the earlier one on ties.
const ModelSummary* best_routed(const Refs& entries) {
  const ModelSummary* best = nullptr;
  // The strict comparison keeps the earlier entry on ties: priorities 5, 2, 2 select the second
  // entry. Null means that no entry has a routing hint.
  for (const ModelSummary& m : entries) {
    if (!model_catalog::model_has_kelvane_routing_hint(m)) continue;
    if (best == nullptr ||
        model_catalog::model_kelvane_priority(m) < model_catalog::model_kelvane_priority(*best)) {
      best = &m;
    }
  }
  return best;
}

// Tries the runnable entries first: a default, then the best routed one, then a sole entry.
// `published`, `tool_capable` and `runnable` must be drawn from `catalogue` in its order, because
// "first" decides between equals.
ModelSummary choose_automatically(std::span<const ModelSummary> catalogue, const Refs& published,
                                  const Refs& tool_capable, const Refs& runnable, bool require_runnable) {
  if (const auto* m = first_default(runnable)) return *m;
  if (const auto* m = best_routed(runnable)) return *m;
  if (runnable.size() == 1) return runnable.front();
  // The failure depends on what the catalogue holds: only a legacy entry, nothing public at all,
  // or public models of which none can run. The last case lists each model with its state, so the
  // user can see why.
  if (require_runnable && runnable.empty()) {
    if (published.empty()) {
      if (has_legacy_entry(catalogue)) throw Error(std::string(kLegacyMessage));
      throw friendly(
          "Kelvane could not find any real public models in /v1/models.\n\n"
          "Run `kelvane models` to inspect the live catalog.\n"
          "Run `kelvane status` for a quick readiness check.\n"
          "Run `kelvane doctor` for full diagnostics.");
    }
    std::string listed;
    for (const ModelSummary& m : published) {
      if (!listed.empty()) listed += ", ";
      listed += m.id + " (" + model_catalog::describe_model_state(m) + ")";
    }
    throw friendly(
        "Kelvane could not find a runnable chat+tool model in /v1/models.\n\nPublished public models: " +
        listed +
        "\nRun `kelvane models` to inspect the live catalog.\n"
        "Run `kelvane status` for a quick readiness check.\n"
        "Run `kelvane doctor` for full diagnostics.");
  }
  // The search widens step by step, so a tool-capable model that is not running yet is preferred
  // to a published one without tools. Being published is enough as a last resort.
  if (const auto* m = first_default(tool_capable)) return *m;
  if (const auto* m = best_routed(tool_capable)) return *m;
  if (!tool_capable.empty()) return tool_capable.front();
  if (const auto* m = first_default(published)) return *m;
  if (!published.empty()) return published.front();
  if (has_legacy_entry(catalogue)) throw Error(std::string(kLegacyMessage));
  throw Error(std::string(kEmptyCatalogMessage));
}

template <class E>
std::optional<E> mode_from_cli(const std::optional<std::string>& text) {
  // An absent flag stays unset instead of becoming a default value, so the override does not claim
  // a choice the user never made.
  if (!text) return std::nullopt;
  // The parser only lets canonical names through.
  return enums::from_string<E>(*text);
}

}  // namespace

// With all three capability flags false, the entry is taken to lack metadata and passes unless its
// node count is 0. Chat without tools fails, and so does an entry that offers only embeddings.
bool model_is_tool_capable(const ModelSummary& m) {
  if (m.supports_chat && m.supports_tools) return true;
  return !m.supports_chat && !m.supports_tools && !m.supports_embeddings &&
         m.available_nodes != std::uint64_t{0};
}

ModelSummary select_model(std::span<const ModelSummary> catalogue,
                          const std::optional<std::string>& requested, bool requested_is_saved,
                          bool require_runnable) {
  const Refs published = model_catalog::public_models(catalogue);
  Refs tool_capable;
  Refs runnable;
  for (const ModelSummary& m : published) {
    if (model_is_tool_capable(m)) tool_capable.emplace_back(m);
    if (model_catalog::model_is_runnable_for_kelvane(m)) runnable.emplace_back(m);
  }
  auto automatic = [&] {
    return choose_automatically(catalogue, published, tool_capable, runnable, require_runnable);
  };

  if (!requested) return automatic();
  // Handled before the lookup, so the legacy id gets its own message on the command line even when
  // nothing is published.
  if (*requested == model_catalog::kLegacyModelId) {
    if (requested_is_saved) return automatic();
    throw Error(std::string(kLegacyMessage));
  }
  if (published.empty()) {
    if (requested_is_saved) return automatic();
    throw friendly(
        "Kelvane could not find any real public model ids in /v1/models.\n\n"
        "Run `kelvane models` to inspect the live catalog.\n"
        "Run `kelvane status` for a quick readiness check.\n"
        "Run `kelvane doctor` for full diagnostics.");
  }
  // Ids must match exactly, including case, and only published entries are searched.
  const auto found = std::find_if(published.begin(), published.end(),
                                  [&](const ModelSummary& m) { return m.id == *requested; });
  if (found == published.end()) {
    if (requested_is_saved) return automatic();
    throw friendly("Kelvane could not find model '" + *requested +
                   "' in /v1/models.\n\nPublished public models: " + joined_ids(published) +
                   "\nRun `kelvane models` to inspect the live catalog.\n"
                   "Run `kelvane status` for a quick readiness check.");
  }
  const ModelSummary& entry = *found;
  const bool is_runnable = model_catalog::model_is_runnable_for_kelvane(entry);
  const bool is_tool_capable = model_is_tool_capable(entry);
  // Take a tool-capable entry that cannot run now. With `require_runnable` false it is accepted
  // from either source; with true, a saved request falls back to automatic choice, while a
  // command-line request reaches the error below.
  if (requested_is_saved) {
    if (is_runnable || (is_tool_capable && !require_runnable)) return entry;
    return automatic();
  }
  if (is_tool_capable && (!require_runnable || is_runnable)) return entry;

  std::string text = "Kelvane could not start with model '" + entry.id +
                     "'.\n\nCurrent state: " + model_catalog::describe_model_state(entry) + ".";
  Refs alternatives;
  for (const ModelSummary& m : runnable) {
    // Compares addresses, not ids: `published` and `runnable` refer to the same catalogue entries,
    // so this leaves out exactly the rejected one.
    if (&m != &entry) alternatives.emplace_back(m);
  }
  if (!alternatives.empty()) {
    text += "\nRunnable alternatives right now: " + joined_ids(alternatives) + ".";
  } else {
    text +=
        "\nNo runnable chat+tool models are currently advertised. Run `kelvane status` for a quick readiness "
        "check or `kelvane doctor` for deeper diagnostics.";
  }
  throw friendly(std::move(text));
}

config::RuntimeOverrides runtime_overrides_from_cli(const cli::Cli& cli) {
  return config::RuntimeOverrides{
      .api_base_url = cli.api_base_url,
      .api_key = cli.api_key,
      .model = cli.model,
      .safety_mode = mode_from_cli<config::SafetyMode>(cli.safety_mode),
      .reasoning_mode = mode_from_cli<config::ReasoningMode>(cli.reasoning_mode),
      .interaction_mode = mode_from_cli<config::InteractionMode>(cli.interaction_mode),
      .busy_input_mode = mode_from_cli<config::BusyInputMode>(cli.busy_input_mode),
      .theme = mode_from_cli<theme::ThemeName>(cli.theme),
  };
}

ResolvedRuntime resolve_runtime(const config::AppPaths& paths, const cli::Cli& cli,
                                const std::optional<config::SessionSettings>& session,
                                const FetchCatalog& fetch_catalog) {
  config::FileConfig file = config::load_file_config(paths);
  config::RuntimeConfigInputs inputs =
      config::resolve_runtime_inputs(paths, std::move(file), runtime_overrides_from_cli(cli), session);
  // `inputs` is passed without a move because it is finalized again below. The placeholder model
  // only completes the settings needed for the request.
  std::vector<ModelSummary> catalogue =
      fetch_catalog(config::finalize_runtime_config(inputs, std::string(kCatalogPlaceholderModel)));
  // Only the command line counts as an explicit request. A model from the file or session may be
  // replaced without an error when it is unusable.
  const bool requested_is_saved = !config::setting_is_configured(cli.model);
  ModelSummary chosen = select_model(catalogue, inputs.model, requested_is_saved, false);
  // `chosen` is a copy of the entry, so its id stays valid here and the catalogue can be moved
  // into the result afterwards.
  config::RuntimeConfig runtime = config::finalize_runtime_config(std::move(inputs), chosen.id);
  return ResolvedRuntime{std::move(chosen), std::move(runtime), std::move(catalogue)};
}

config::RuntimeConfig local_runtime(const config::AppPaths& paths, const cli::Cli& cli) {
  config::FileConfig file = config::load_file_config(paths);
  config::RuntimeOverrides overrides = runtime_overrides_from_cli(cli);
  // Both sources are checked while they are still intact, as they are moved into the inputs below.
  // The placeholder goes in as an override, so it is set only when the file has no key either.
  if (!config::setting_is_configured(overrides.api_key) && !config::setting_is_configured(file.api_key)) {
    overrides.api_key = std::string(kLocalAgenticPlaceholder);
  }
  config::RuntimeConfigInputs inputs =
      config::resolve_runtime_inputs(paths, std::move(file), std::move(overrides), std::nullopt);
  // Copied out first, because the next line moves `inputs`.
  std::string model = inputs.model ? *inputs.model : std::string(kLocalAgenticPlaceholder);
  return config::finalize_runtime_config(std::move(inputs), std::move(model));
}

std::string runtime_startup_summary(const ResolvedRuntime& resolved) {
  const auto summary = model_catalog::summarize_catalog(resolved.models);
  // Runnable is tested before tool-capable. "Waiting" thus means tool-capable but not runnable
  // now, and "Selected" means neither.
  std::string_view label = "Selected";
  if (model_catalog::model_is_runnable_for_kelvane(resolved.model)) {
    label = "Ready";
  } else if (model_is_tool_capable(resolved.model)) {
    label = "Waiting";
  }
  return fmt::format("{}: {} on {} ({}, {} runnable / {} public model{}, mode {})", label, resolved.model.id,
                     resolved.runtime.api_base_url, model_catalog::describe_model_state(resolved.model),
                     summary.runnable_count, summary.public_count, summary.public_count == 1 ? "" : "s",
                     enums::to_string(resolved.runtime.interaction_mode));
}

}  // namespace kelvane::app
