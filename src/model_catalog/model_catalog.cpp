/*
 * Sorts hosted catalogue entries into ready, waiting and unsupported from their capability flags,
 * node count, busy reason and queueing. The small predicates build on each other: eligibility
 * feeds the runnable test, and both feed the status label, the explanation line and the catalogue
 * counts. Those three repeat the same split in separate branches, so a change to one has to be
 * made in the others too.
 */
#include "model_catalog/model_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kelvane::model_catalog {
namespace {

// With no flag set, the service is taken to have said nothing about capabilities, not to have
// denied them all.
bool metadata_omitted(const protocol::ModelSummary& m) {
  return !m.supports_chat && !m.supports_tools && !m.supports_embeddings;
}

// An absent count compares unequal to 0, so only an explicit 0 means no capacity.
bool without_capacity(const protocol::ModelSummary& m) { return m.available_nodes == std::uint64_t{0}; }

template <std::size_t N>
bool holds_any(const std::vector<std::string>& list, const std::array<std::string_view, N>& wanted) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return std::find(wanted.begin(), wanted.end(), entry) != wanted.end();
  });
}

}  // namespace

bool is_legacy_model(const protocol::ModelSummary& model) { return model.id == kLegacyModelId; }

void collect_public_models(std::span<const protocol::ModelSummary> models, std::vector<ModelRef>& out) {
  for (const auto& m : models) {
    if (!is_legacy_model(m)) out.emplace_back(m);
  }
}

// The references stay valid only as long as the records behind the span.
std::vector<ModelRef> public_models(std::span<const protocol::ModelSummary> models) {
  std::vector<ModelRef> out;
  out.reserve(models.size());
  collect_public_models(models, out);
  return out;
}

// The embeddings flag alone makes the metadata explicit, so a model with only that flag is not
// eligible.
bool model_is_eligible(const protocol::ModelSummary& model) {
  return (model.supports_chat && model.supports_tools) || metadata_omitted(model);
}

bool model_is_runnable_for_kelvane(const protocol::ModelSummary& model) {
  return model_is_eligible(model) && !without_capacity(model) && !model.busy_reason;
}

std::string_view model_status_label(const protocol::ModelSummary& model) {
  if (model_is_runnable_for_kelvane(model)) return "ready";
  if (!without_capacity(model) && !model.queueable) return "unsupported";
  if (model_is_eligible(model)) return "waiting";
  return "unsupported";
}

std::string describe_model_state(const protocol::ModelSummary& m) {
  if (model_is_runnable_for_kelvane(m)) {
    if (m.available_nodes) return fmt::format("ready: {} available node(s)", *m.available_nodes);
    return "ready: availability was not explicitly reported";
  }
  if (!without_capacity(m) && !m.queueable) {
    if (metadata_omitted(m)) {
      return "unsupported: capability metadata is omitted and the model is not currently runnable";
    }
    return "unsupported: missing Kelvane chat+tool support";
  }
  if (!model_is_eligible(m)) return "unsupported: missing Kelvane chat+tool support";
  if (m.busy_reason) {
    if (m.retry_after_seconds) {
      return fmt::format("waiting: {}; retry after approximately {} second(s)", *m.busy_reason,
                         *m.retry_after_seconds);
    }
    return "waiting: " + *m.busy_reason;
  }
  // Only eligible models with 0 nodes and no busy reason get this far; the others were ready or
  // have returned above.
  if (metadata_omitted(m)) return "waiting: 0 available nodes and capability metadata is not yet explicit";
  if (m.estimated_start_wait_seconds) {
    return fmt::format("waiting: 0 available nodes; estimated start in {} second(s)",
                       *m.estimated_start_wait_seconds);
  }
  if (m.queueable) return "waiting: queueable but no warm capacity is currently available";
  return "waiting: 0 available nodes";
}

// Pairs compare by first member, then second: (10, "b") comes before (20, "a"), and equal
// priorities fall back to id order.
std::pair<std::uint16_t, std::string> model_kelvane_priority(const protocol::ModelSummary& model) {
  return {model.selector_priority, model.id};
}

bool model_has_kelvane_routing_hint(const protocol::ModelSummary& model) {
  static constexpr std::array<std::string_view, 3> kRecommended{"agentic_coding", "coding-default",
                                                                "tool_use"};
  static constexpr std::array<std::string_view, 4> kTags{"coder-default", "coder-fast", "coder-deep", "auto"};
  return holds_any(model.recommended_for, kRecommended) || holds_any(model.selector_tags, kTags);
}

CatalogSummary summarize_catalog(std::span<const protocol::ModelSummary> models) {
  CatalogSummary s;
  for (const protocol::ModelSummary& m : public_models(models)) {
    s.public_model_ids.push_back(m.id);
    if (model_is_runnable_for_kelvane(m)) {
      s.runnable_model_ids.push_back(m.id);
    } else if ((without_capacity(m) || m.queueable) && model_is_eligible(m)) {
      ++s.waiting_count;
    }
  }
  s.public_count = s.public_model_ids.size();
  s.runnable_count = s.runnable_model_ids.size();
  const std::size_t accounted = s.runnable_count + s.waiting_count;
  // Each public model adds to at most one of the two counts, so 5 public, 2 runnable and 1 waiting
  // leave 2 unsupported.
  s.unsupported_count = s.public_count > accounted ? s.public_count - accounted : 0;
  return s;
}

}  // namespace kelvane::model_catalog
