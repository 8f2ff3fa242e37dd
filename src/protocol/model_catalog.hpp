#pragma once
// The hosted model catalogue: the agent-capabilities answer, the plain
// model-list answer, and `ModelSummary`, the one record the rest of the
// program works with. Only read, by the strict record rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::protocol {

struct ModelSummary {
  std::string id;
  std::string display_name;
  std::optional<std::uint64_t> available_nodes;
  bool is_default = false;
  bool supports_chat = false;
  bool supports_embeddings = false;
  bool supports_tools = false;
  bool supports_streaming = false;
  bool supports_parallel_tool_calls = false;
  bool supports_tool_choice = false;
  bool supports_tool_json_schema = false;
  bool supports_tool_call_normalization = false;
  bool retryable_when_busy = false;
  std::uint64_t queue_depth = 0;
  std::optional<std::int64_t> estimated_start_wait_seconds;
  bool queueable = false;
  bool warm = false;
  std::optional<std::string> busy_reason;
  std::optional<std::uint64_t> retry_after_seconds;
  std::vector<std::string> recommended_for;
  std::vector<std::string> compatibility_flags;
  bool ephemeral_registration = false;
  std::vector<std::string> online_build_versions;
  std::vector<std::string> online_tool_protocol_versions;
  std::optional<std::uint32_t> max_context_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  std::string runtime_backend;
  std::vector<std::string> selector_tags;
  std::uint16_t selector_priority = 0;

  /// The name shown to people: `display_name` as stored unless it is blank
  /// (Unicode White_Space only), else `id`. Valid while `*this` lives.
  std::string_view effective_display_name() const;

  bool operator==(const ModelSummary &) const = default;
};

struct AgentCapabilityModelAlias {
  std::string alias;
  std::string model_id;

  bool operator==(const AgentCapabilityModelAlias &) const = default;
};

struct AgentCapabilityModelLimit {
  std::uint32_t context = 0;
  std::uint32_t output = 0;

  bool operator==(const AgentCapabilityModelLimit &) const = default;
};

struct AgentCapabilityModel {
  std::string id;
  std::string name;
  AgentCapabilityModelLimit limit;
  std::vector<std::string> recommended_for;
  std::optional<std::int64_t> queue_eta_seconds;
  std::uint32_t context_window_tokens = 0;
  bool supports_tools = false;
  bool supports_parallel_tool_calls = false;
  bool supports_streaming = false;
  std::uint64_t queue_depth = 0;
  std::optional<std::int64_t> estimated_start_wait_seconds;
  bool queueable = false;
  bool warm = false;
  std::optional<std::string> busy_reason;
  std::optional<std::uint64_t> retry_after_seconds;

  bool operator==(const AgentCapabilityModel &) const = default;
};

struct AgentCapabilitiesResponse {
  /// A model id or an alias.
  std::string default_model;
  std::vector<AgentCapabilityModelAlias> aliases;
  std::vector<AgentCapabilityModel> models;

  /// One summary per entry of `models`, in order. The default is resolved
  /// through the first alias of that name (one step only); each model's
  /// aliases become its sorted, de-duplicated `selector_tags`.
  std::vector<ModelSummary> into_model_summaries() &&;

  bool operator==(const AgentCapabilitiesResponse &) const = default;
};

struct ModelsResponse {
  std::vector<ModelSummary> data;

  bool operator==(const ModelsResponse &) const = default;
};

/// Read a whole response body; throw `Error` with the reader's message.
AgentCapabilitiesResponse read_agent_capabilities_response(std::string_view body);
/// A bare JSON array is read as the `data` list. An entry that states no
/// `max_context_tokens` or `max_output_tokens` takes the window or output
/// limit it states in an OpenAI-compatible server's own words
/// (`max_model_len`, `context_length`, `context_window`, `meta.n_ctx`;
/// `max_completion_tokens`, `top_provider.max_completion_tokens`).
ModelsResponse read_models_response(std::string_view body);
/// One summary (the `data` entries use the same rules).
ModelSummary read_model_summary(std::string_view text);

}  // namespace kelvane::protocol
