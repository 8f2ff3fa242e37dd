#include "protocol/model_catalog.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "text/unicode.hpp"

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
