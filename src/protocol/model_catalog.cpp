#include "protocol/model_catalog.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "json/record.hpp"
#include "text/unicode.hpp"

// --- JSON field tables ---

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ModelSummary> {
  static constexpr std::string_view name = "ModelSummary";
  static constexpr auto fields() {
    using R = kelvane::protocol::ModelSummary;
    return std::make_tuple(
        field("id", &R::id), field("display_name", &R::display_name).defaulted(),
        field("available_nodes", &R::available_nodes), field("is_default", &R::is_default).defaulted(),
        field("supports_chat", &R::supports_chat).defaulted(),
        field("supports_embeddings", &R::supports_embeddings).defaulted(),
        field("supports_tools", &R::supports_tools).defaulted(),
        field("supports_streaming", &R::supports_streaming).defaulted(),
        field("supports_parallel_tool_calls", &R::supports_parallel_tool_calls).defaulted(),
        field("supports_tool_choice", &R::supports_tool_choice).defaulted(),
        field("supports_tool_json_schema", &R::supports_tool_json_schema).defaulted(),
        field("supports_tool_call_normalization", &R::supports_tool_call_normalization).defaulted(),
        field("retryable_when_busy", &R::retryable_when_busy).defaulted(),
        field("queue_depth", &R::queue_depth).defaulted(),
        field("estimated_start_wait_seconds", &R::estimated_start_wait_seconds),
        field("queueable", &R::queueable).defaulted(), field("warm", &R::warm).defaulted(),
        field("busy_reason", &R::busy_reason), field("retry_after_seconds", &R::retry_after_seconds),
        field("recommended_for", &R::recommended_for).defaulted(),
        field("compatibility_flags", &R::compatibility_flags).defaulted(),
        field("ephemeral_registration", &R::ephemeral_registration).defaulted(),
        field("online_build_versions", &R::online_build_versions).defaulted(),
        field("online_tool_protocol_versions", &R::online_tool_protocol_versions).defaulted(),
        field("max_context_tokens", &R::max_context_tokens),
        field("max_output_tokens", &R::max_output_tokens),
        field("runtime_backend", &R::runtime_backend).defaulted(),
        field("selector_tags", &R::selector_tags).defaulted(),
        field("selector_priority", &R::selector_priority).defaulted());
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::AgentCapabilityModelAlias> {
  static constexpr std::string_view name = "AgentCapabilityModelAlias";
  static constexpr auto fields() {
    using R = kelvane::protocol::AgentCapabilityModelAlias;
    return std::make_tuple(field("alias", &R::alias), field("model_id", &R::model_id));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::AgentCapabilityModelLimit> {
  static constexpr std::string_view name = "AgentCapabilityModelLimit";
  static constexpr auto fields() {
    using R = kelvane::protocol::AgentCapabilityModelLimit;
    return std::make_tuple(field("context", &R::context).defaulted(),
                           field("output", &R::output).defaulted());
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::AgentCapabilityModel> {
  static constexpr std::string_view name = "AgentCapabilityModel";
  static constexpr auto fields() {
    using R = kelvane::protocol::AgentCapabilityModel;
    return std::make_tuple(
        field("id", &R::id), field("name", &R::name).defaulted(), field("limit", &R::limit).defaulted(),
        field("recommended_for", &R::recommended_for).defaulted(),
        field("queue_eta_seconds", &R::queue_eta_seconds),
        field("context_window_tokens", &R::context_window_tokens).defaulted(),
        field("supports_tools", &R::supports_tools).defaulted(),
        field("supports_parallel_tool_calls", &R::supports_parallel_tool_calls).defaulted(),
        field("supports_streaming", &R::supports_streaming).defaulted(),
        field("queue_depth", &R::queue_depth).defaulted(),
        field("estimated_start_wait_seconds", &R::estimated_start_wait_seconds),
        field("queueable", &R::queueable).defaulted(), field("warm", &R::warm).defaulted(),
        field("busy_reason", &R::busy_reason), field("retry_after_seconds", &R::retry_after_seconds));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::AgentCapabilitiesResponse> {
  static constexpr std::string_view name = "AgentCapabilitiesResponse";
  static constexpr auto fields() {
    using R = kelvane::protocol::AgentCapabilitiesResponse;
    return std::make_tuple(field("default_model", &R::default_model).defaulted(),
                           field("aliases", &R::aliases).defaulted(),
                           field("models", &R::models).defaulted());
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ModelsResponse> {
  static constexpr std::string_view name = "ModelsResponse";
  static constexpr auto fields() {
    using R = kelvane::protocol::ModelsResponse;
    return std::make_tuple(field("data", &R::data));
  }
};

namespace kelvane::protocol {

std::string_view ModelSummary::effective_display_name() const {
  if (!text::trim(display_name).empty()) return display_name;
  return id;
}

std::vector<ModelSummary> AgentCapabilitiesResponse::into_model_summaries() && {
  // Only one step through the aliases: a model_id that is itself an alias
  // name is not looked up again.
  std::string resolved_default = default_model;
  for (const auto& entry : aliases) {
    if (entry.alias == default_model) {
      resolved_default = entry.model_id;
      break;
    }
  }

  std::map<std::string, std::vector<std::string>> aliases_by_model;
  for (auto& entry : aliases) aliases_by_model[entry.model_id].push_back(std::move(entry.alias));

  std::vector<ModelSummary> summaries;
  summaries.reserve(models.size());
  for (auto& model : models) {
    std::vector<std::string> tags;
    // Taken out, so that a later model with the same id gets none.
    if (auto it = aliases_by_model.find(model.id); it != aliases_by_model.end()) {
      tags = std::move(it->second);
      aliases_by_model.erase(it);
      std::sort(tags.begin(), tags.end());
      tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    }

    ModelSummary s;
    s.is_default = model.id == resolved_default;
    s.id = std::move(model.id);
    s.display_name = std::move(model.name);
    s.supports_chat = true;
    s.supports_tools = model.supports_tools;
    s.supports_streaming = model.supports_streaming;
    s.supports_parallel_tool_calls = model.supports_parallel_tool_calls;
    s.supports_tool_choice = model.supports_tools;
    s.supports_tool_json_schema = model.supports_tools;
    s.supports_tool_call_normalization = model.supports_tools;
    s.retryable_when_busy = model.retry_after_seconds.has_value() || model.queueable;
    s.queue_depth = model.queue_depth;
    s.estimated_start_wait_seconds = model.estimated_start_wait_seconds.has_value()
                                         ? model.estimated_start_wait_seconds
                                         : model.queue_eta_seconds;
    s.queueable = model.queueable;
    s.warm = model.warm;
    s.busy_reason = std::move(model.busy_reason);
    s.retry_after_seconds = model.retry_after_seconds;
    s.recommended_for = std::move(model.recommended_for);
    s.max_context_tokens = std::max(model.context_window_tokens, model.limit.context);
    s.max_output_tokens = model.limit.output;
    s.selector_tags = std::move(tags);
    summaries.push_back(std::move(s));
  }
  return summaries;
}

AgentCapabilitiesResponse read_agent_capabilities_response(std::string_view body) {
  return json::read_record<AgentCapabilitiesResponse>(body);
}

ModelsResponse read_models_response(std::string_view body) { return json::read_record<ModelsResponse>(body); }

ModelSummary read_model_summary(std::string_view text) { return json::read_record<ModelSummary>(text); }

}  // namespace kelvane::protocol
