#pragma once
// The hosted model catalogue: the agent-capabilities answer, the plain
// model-list answer, and `ModelSummary`, the one record the rest of the
// program works with. Only read, by the strict record rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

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
ModelsResponse read_models_response(std::string_view body);
/// One summary (the `data` entries use the same rules).
ModelSummary read_model_summary(std::string_view text);

}  // namespace kelvane::protocol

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
