/*
 * Picks one catalogue entry for a command, or throws with text for the user. select_model drops
 * legacy entries, gathers tool-capable and runnable lists from the rest, then tries the requested
 * id. Without a request, or when a saved one is unusable, choose_automatically works through the
 * lists from the strictest to the loosest. The lists and the pointers taken from them refer into
 * the caller's catalogue, while the result is a copy.
 */
#include "model_catalog/select_model.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model_catalog/model_catalog.hpp"

namespace kelvane::model_catalog {
namespace {

using protocol::ModelSummary;
using Refs = std::vector<ModelRef>;

constexpr std::string_view kLegacyMessage =
    "legacy public model id 'local-coder' is no longer supported. Run `kelvane models` and pass a real model "
    "id.";
constexpr std::string_view kEmptyCatalogMessage =
    "no real models were returned by /v1/models. Run `kelvane models` to inspect the available real model "
    "ids.";

Error friendly(std::string text) {
  // Built first, because the next line moves the text away.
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

// Takes the raw catalogue because public_models has already dropped the legacy entries from the
// other lists.
bool has_legacy_entry(std::span<const ModelSummary> catalogue) {
  return std::any_of(catalogue.begin(), catalogue.end(), is_legacy_model);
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
  for (const ModelSummary& m : entries) {
    // Entries without a hint never compete, so the result is null when none has one.
    if (!model_has_kelvane_routing_hint(m)) continue;
    if (best == nullptr || model_kelvane_priority(m) < model_kelvane_priority(*best)) {
      best = &m;
    }
  }
  return best;
}

ModelSummary choose_automatically(std::span<const ModelSummary> catalogue, const Refs& published,
                                  const Refs& tool_capable, const Refs& runnable, Runnable runnable_now) {
  if (const auto* m = first_default(runnable)) return *m;
  if (const auto* m = best_routed(runnable)) return *m;
  // A sole runnable entry needs neither the default flag nor a routing hint.
  if (runnable.size() == 1) return runnable.front();
  if (runnable_now == Runnable::Required && runnable.empty()) {
    if (published.empty()) {
      // A catalogue holding only legacy entries gets its own message rather than being reported as
      // empty.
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
      listed += m.id + " (" + describe_model_state(m) + ")";
    }
    throw friendly(
        "Kelvane could not find a runnable chat+tool model in /v1/models.\n\nPublished public models: " +
        listed +
        "\nRun `kelvane models` to inspect the live catalog.\n"
        "Run `kelvane status` for a quick readiness check.\n"
        "Run `kelvane doctor` for full diagnostics.");
  }
  if (const auto* m = first_default(tool_capable)) return *m;
  if (const auto* m = best_routed(tool_capable)) return *m;
  if (!tool_capable.empty()) return tool_capable.front();
  // Reached only when a runnable model is not required: with Required, an empty runnable list has
  // thrown above, and every runnable model is also tool-capable, so the step before would have
  // returned.
  if (const auto* m = first_default(published)) return *m;
  if (!published.empty()) return published.front();
  if (has_legacy_entry(catalogue)) throw Error(std::string(kLegacyMessage));
  throw Error(std::string(kEmptyCatalogMessage));
}

}  // namespace

// Stricter than model_is_eligible for a model without capability flags, which must not report 0
// nodes; an absent count passes. With chat and tools set, 0 nodes or a busy reason makes no
// difference here.
bool model_is_tool_capable(const ModelSummary& m) {
  if (m.supports_chat && m.supports_tools) return true;
  return !m.supports_chat && !m.supports_tools && !m.supports_embeddings &&
         m.available_nodes != std::uint64_t{0};
}

ModelSummary select_model(std::span<const ModelSummary> catalogue,
                          const std::optional<std::string>& requested, ModelRequest request,
                          Runnable runnable_now) {
  const bool requested_is_saved = request == ModelRequest::Saved;
  const bool require_runnable = runnable_now == Runnable::Required;
  const Refs published = public_models(catalogue);
  Refs tool_capable;
  Refs runnable;
  for (const ModelSummary& m : published) {
    if (model_is_tool_capable(m)) tool_capable.emplace_back(m);
    if (model_is_runnable_for_kelvane(m)) runnable.emplace_back(m);
  }
  auto automatic = [&] {
    return choose_automatically(catalogue, published, tool_capable, runnable, runnable_now);
  };

  if (!requested) return automatic();
  // Checked before the lookup: the published list never holds this id, so it would otherwise be
  // reported as merely not found.
  if (*requested == kLegacyModelId) {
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
  // The id must match exactly; the first of several entries with the same id wins.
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
  const bool is_runnable = model_is_runnable_for_kelvane(entry);
  const bool is_tool_capable = model_is_tool_capable(entry);
  if (requested_is_saved) {
    // A saved model with chat, tools and 0 nodes is kept when running now is not required, and
    // gives way to the automatic choice when it is.
    if (is_runnable || (is_tool_capable && !require_runnable)) return entry;
    return automatic();
  }
  if (is_tool_capable && (!require_runnable || is_runnable)) return entry;

  // Only command-line requests reach this point; saved ones have returned or thrown.
  std::string text = "Kelvane could not start with model '" + entry.id +
                     "'.\n\nCurrent state: " + describe_model_state(entry) + ".";
  Refs alternatives;
  for (const ModelSummary& m : runnable) {
    // Compared by address, which works because the entry and the list refer to the same catalogue
    // records.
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

}  // namespace kelvane::model_catalog
