#pragma once
// The chat message model shared by the client, the controller and the daemon:
// conversation messages, the tool calls the model asks for, the tools offered
// to it and the choice of how it may use them. Plain values; they are written
// as JSON only inside the chat-completions request body. Only `ChatToolType`
// is ever read back (as the type of a streamed tool-call fragment).
//
// Their JSON field tables are in `chat_message_json.hpp`, which only the few
// files that write or read these records include; the many that just pass
// messages around do not compile the record codecs.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "enums/enum_names.hpp"
#include "json/codec_fwd.hpp"
#include "json/data.hpp"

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
  /// What the server streamed with the call for itself (Gemini's thought
  /// signature), sent back with it as it came; never recorded.
  std::optional<kelvane::json::Data> extra_content{};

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
  /// On an assistant message: the reasoning the server streamed with it,
  /// under the name it came by; thinking models want it back with the
  /// message they wrote. Never shown or recorded. (Initialised here, as is
  /// `extra_content`, so that initialisers listing the other members need
  /// not name them.)
  std::optional<std::string> reasoning_content{};
  std::optional<std::string> reasoning{};

  bool operator==(const ChatMessage&) const = default;
};

struct ChatFunctionDefinition {
  std::string name;
  std::optional<std::string> description;
  /// The JSON Schema of the arguments, held as data: object keys sorted.
  std::optional<kelvane::json::Data> parameters;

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

// The tool type has a codec of its own (it also reads {"function":null}),
// defined in chat_message_json.hpp; declaring it here makes a file that
// reads or writes one without that header fail to compile rather than use
// the generic enumeration codec.
template <>
struct kelvane::json::Codec<vesk_core::models::ChatToolType>;
