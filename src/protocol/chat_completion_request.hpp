#pragma once
// The body of a chat-completions request: the model, the conversation, the
// sampling settings, the offered tools with the tool choice, and metadata that
// tells the hosted service what kind of agent turn the request belongs to.
// Only written, compactly, keys in declaration order; optional keys are left
// out when absent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enums/enum_names.hpp"
#include "json/record.hpp"
#include "vesk_core/models/chat_message_json.hpp"

namespace kelvane::protocol {

enum class TaskFamily { RootAgentTurn, RecursiveAgentTurn };

struct RequestMetadata {
  std::optional<bool> prefer_local;
  std::optional<std::string> endpoint_name;
  std::optional<std::string> request_type;
  std::optional<TaskFamily> kelvane_request_type;
  std::optional<std::string> kelvane_reasoning_mode;
  std::optional<std::uint8_t> recursive_depth;
  std::optional<std::string> parent_recursive_call_id;
  /// Absent when the scope has no handles, never an empty list.
  std::optional<std::vector<std::string>> context_handle_ids;

  bool operator==(const RequestMetadata&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<vesk_core::models::ChatMessage> messages;
  bool stream = true;
  std::uint32_t n = 1;
  float temperature = 0.2f;
  std::uint32_t max_tokens = 16384;
  std::optional<std::vector<vesk_core::models::ChatToolDefinition>> tools;
  std::optional<vesk_core::models::ChatToolChoice> tool_choice;
  std::optional<bool> parallel_tool_calls;
  RequestMetadata metadata;

  bool operator==(const ChatCompletionRequest&) const = default;
};

/// Changes to the body for a service that refused some of its parameters
/// (or that is a plain server, which gets no hosted-only members):
/// "metadata", "temperature" or "parallel_tool_calls" left out,
/// "max_tokens" sent as "max_completion_tokens" (same value, same place).
struct RequestAdjustments {
  bool omit_metadata = false;
  bool omit_temperature = false;
  bool max_completion_tokens = false;
  bool omit_parallel_tool_calls = false;

  bool operator==(const RequestAdjustments&) const = default;
};

/// The value of a request's "tools" member for `tools`, as the body carries
/// it: a caller that offers one list with many requests writes it once.
std::string write_chat_tools(const std::vector<vesk_core::models::ChatToolDefinition>& tools);

/// The request body: one compact JSON object, changed as `adjustments` say.
/// A `tools_json` (`write_chat_tools`) is written as the "tools" member, in
/// its place, when `request.tools` is absent.
std::string write_chat_completion_request(const ChatCompletionRequest& request,
                                          const RequestAdjustments& adjustments = {},
                                          std::optional<std::string_view> tools_json = std::nullopt);

}  // namespace kelvane::protocol

template <>
struct kelvane::enums::EnumNames<kelvane::protocol::TaskFamily> {
  static constexpr std::array<std::string_view, 2> names{"root_agent_turn", "recursive_agent_turn"};
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::RequestMetadata> {
  static constexpr std::string_view name = "RequestMetadata";
  static constexpr auto fields() {
    using R = kelvane::protocol::RequestMetadata;
    return field_list(field("prefer_local", &R::prefer_local), field("endpoint_name", &R::endpoint_name),
                      field("request_type", &R::request_type),
                      field("kelvane_request_type", &R::kelvane_request_type),
                      field("kelvane_reasoning_mode", &R::kelvane_reasoning_mode),
                      field("recursive_depth", &R::recursive_depth),
                      field("parent_recursive_call_id", &R::parent_recursive_call_id),
                      field("context_handle_ids", &R::context_handle_ids));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::ChatCompletionRequest> {
  static constexpr std::string_view name = "ChatCompletionRequest";
  static constexpr auto fields() {
    using R = kelvane::protocol::ChatCompletionRequest;
    return field_list(field("model", &R::model), field("messages", &R::messages), field("stream", &R::stream),
                      field("n", &R::n), field("temperature", &R::temperature),
                      field("max_tokens", &R::max_tokens), field("tools", &R::tools),
                      field("tool_choice", &R::tool_choice),
                      field("parallel_tool_calls", &R::parallel_tool_calls), field("metadata", &R::metadata));
  }
};
