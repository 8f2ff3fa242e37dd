#pragma once
// The chat message model shared by the client, the controller and the daemon:
// conversation messages, the tool calls the model asks for, the tools offered
// to it and the choice of how it may use them. Plain values; they are written
// as JSON only inside the chat-completions request body. Only `ChatToolType`
// is ever read back (as the type of a streamed tool-call fragment).

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "enums/enum_names.hpp"

namespace vesk_core::models {

enum class ChatRole { System, Developer, User, Assistant, Tool };

/// The kind of a tool or tool call; it has a single value.
enum class ChatToolType { Function };

enum class ChatToolChoiceMode { Auto, None, Required };

struct ChatToolFunctionCall {
  std::string name;
  /// The JSON text of the arguments, held and written as a string.
  std::string arguments;

  bool operator==(const ChatToolFunctionCall&) const = default;
};

struct ChatToolCall {
  std::string id;
  ChatToolType type = ChatToolType::Function;
  ChatToolFunctionCall function;

  bool operator==(const ChatToolCall&) const = default;
};

struct ChatMessage {
  ChatRole role = ChatRole::User;
  /// Always written, "" when empty.
  std::string content;
  /// Present on an assistant message that asks for tools (a present empty
  /// list is written as []).
  std::optional<std::vector<ChatToolCall>> tool_calls;
  /// On a tool message: the id of the call whose result it holds.
  std::optional<std::string> tool_call_id;

  bool operator==(const ChatMessage&) const = default;
};

struct ChatFunctionDefinition {
  std::string name;
  std::optional<std::string> description;
  /// The JSON Schema of the arguments, held as data: object keys sorted.
  std::optional<nlohmann::json> parameters;

  bool operator==(const ChatFunctionDefinition&) const = default;
};

struct ChatToolDefinition {
  ChatToolType type = ChatToolType::Function;
  ChatFunctionDefinition function;

  bool operator==(const ChatToolDefinition&) const = default;
};

struct ChatNamedToolFunction {
  std::string name;

  bool operator==(const ChatNamedToolFunction&) const = default;
};

/// The named-function form of a tool choice.
struct ChatNamedToolChoice {
  ChatToolType type = ChatToolType::Function;
  ChatNamedToolFunction function;

  bool operator==(const ChatNamedToolChoice&) const = default;
};

/// Either a bare mode (written "auto") or a named function (written
/// {"type":"function","function":{"name":...}}); the JSON shape tells them
/// apart, there is no tag.
struct ChatToolChoice {
  std::variant<ChatToolChoiceMode, ChatNamedToolChoice> value = ChatToolChoiceMode::Auto;

  static ChatToolChoice mode(ChatToolChoiceMode m) { return ChatToolChoice{m}; }
  static ChatToolChoice named(std::string function_name) {
    return ChatToolChoice{ChatNamedToolChoice{ChatToolType::Function, {std::move(function_name)}}};
  }

  bool operator==(const ChatToolChoice&) const = default;
};

}  // namespace vesk_core::models

template <>
struct kelvane::enums::EnumNames<vesk_core::models::ChatRole> {
  static constexpr std::array<std::string_view, 5> names{"system", "developer", "user", "assistant", "tool"};
};
template <>
struct kelvane::enums::EnumNames<vesk_core::models::ChatToolType> {
  static constexpr std::array<std::string_view, 1> names{"function"};
};
template <>
struct kelvane::enums::EnumNames<vesk_core::models::ChatToolChoiceMode> {
  static constexpr std::array<std::string_view, 3> names{"auto", "none", "required"};
};
