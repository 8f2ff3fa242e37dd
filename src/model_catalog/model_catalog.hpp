#pragma once
// Readiness answers over the hosted model catalogue: which models are public,
// which can run an agent turn now, a one-word status and a one-line
// explanation per model, counts over a catalogue, and the routing hint and
// priority key of the automatic choice. Pure functions over records already
// fetched: no input or output, no state, no errors; safe from any thread.
// Uses only the protocol records.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/model_catalog.hpp"

namespace kelvane::model_catalog {

/// The id no longer offered to anyone, compared byte for byte.
inline constexpr std::string_view kLegacyModelId = "local-coder";

/// Model of throwaway settings built only to ask for the catalogue, before
/// any model is chosen or when none is configured.
inline constexpr std::string_view kCatalogPlaceholderModel = "__kelvane_model_catalog__";

struct CatalogSummary {
  std::vector<std::string> public_model_ids;
  std::vector<std::string> runnable_model_ids;
  std::size_t public_count = 0;
  std::size_t runnable_count = 0;
  std::size_t waiting_count = 0;
  std::size_t unsupported_count = 0;

  bool operator==(const CatalogSummary&) const = default;
};

using ModelRef = std::reference_wrapper<const protocol::ModelSummary>;

/// True when the id is exactly the legacy id.
bool is_legacy_model(const protocol::ModelSummary& model);

/// Appends the public models of `models` to `out`, in order.
void collect_public_models(std::span<const protocol::ModelSummary> models, std::vector<ModelRef>& out);
/// The public models, in order, as references into `models`.
std::vector<ModelRef> public_models(std::span<const protocol::ModelSummary> models);

/// Chat and tools, or no capability flag at all (metadata omitted).
bool model_is_eligible(const protocol::ModelSummary& model);
/// Eligible, not reported with 0 nodes, and no busy reason.
bool model_is_runnable_for_kelvane(const protocol::ModelSummary& model);
/// "ready", "waiting" or "unsupported".
std::string_view model_status_label(const protocol::ModelSummary& model);
/// One line whose first word is the status label.
std::string describe_model_state(const protocol::ModelSummary& model);
/// (`selector_priority`, `id`): the smaller key wins among routed models.
std::pair<std::uint16_t, std::string> model_kelvane_priority(const protocol::ModelSummary& model);
bool model_has_kelvane_routing_hint(const protocol::ModelSummary& model);

/// Counts of the whole catalogue; legacy entries are left out of everything.
CatalogSummary summarize_catalog(std::span<const protocol::ModelSummary> models);

}  // namespace kelvane::model_catalog
