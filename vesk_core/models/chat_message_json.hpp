/*
 * Tells the JSON library how each chat type maps to JSON, by specialising its templates. A
 * RecordTraits pairs each JSON key with a member pointer, and nested records are reached through
 * the member's type, so writing a ChatMessage leads on to ChatToolCall and ChatToolFunctionCall.
 * The tool type and the tool choice have forms that a field list cannot express and get a Codec
 * instead. A specialisation must be declared before the first use that would instantiate it.
 */
#pragma once
// The JSON field tables of the chat message model (`chat_message.hpp`):
// include this where a message, tool call, tool definition or tool choice
// is written, or a tool type read, with `kelvane::json::write_record`,
// `append_record` or `read_record`.

#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "enums/enum_names.hpp"
#include "json/record.hpp"
#include "vesk_core/models/chat_message.hpp"

// --- JSON field tables ---

namespace kelvane::json {

/// "function", or the object form {"function":null}; any other JSON type
/// fails with "expected value".
template <>
struct Codec<vesk_core::models::ChatToolType> {
  void read(Value& v, vesk_core::models::ChatToolType& out, const ReadContext& cx) const {
    // Checked before the enum codec runs, so a number, array or null gets this message, placed at
    // the end of the value.
    if (!v.is_string() && !v.is_object()) cx.fail("expected value", v.end_offset());
    EnumCodec<vesk_core::models::ChatToolType, EnumForm::NameOrUnitMap>{}.read(v, out, cx);
  }
  // Writes the string form whichever form was read: {"function":null} goes back out as "function".
  void write(std::string& out, vesk_core::models::ChatToolType t) const {
    append_string(out, enums::to_string(t));
  }
};

template <>
struct RecordTraits<vesk_core::models::ChatToolFunctionCall> {
  static constexpr std::string_view name = "ChatToolFunctionCall";
  static constexpr auto fields() {
    using R = vesk_core::models::ChatToolFunctionCall;
    // arguments is a string member, so its JSON text is written quoted and escaped, not as a
    // nested object.
    return field_list(field("name", &R::name), field("arguments", &R::arguments));
  }
};

template <>
struct RecordTraits<vesk_core::models::ChatToolCall> {
  static constexpr std::string_view name = "ChatToolCall";
  static constexpr auto fields() {
    using R = vesk_core::models::ChatToolCall;
    return field_list(field("id", &R::id), field("type", &R::type), field("function", &R::function),
                      field("extra_content", &R::extra_content));
  }
};

template <>
struct RecordTraits<vesk_core::models::ChatMessage> {
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields() {
    using R = vesk_core::models::ChatMessage;
    // These strings are the keys in the request body. A member can be renamed freely, but changing
    // a string changes what the server receives.
    return field_list(field("role", &R::role), field("content", &R::content),
                      field("tool_calls", &R::tool_calls), field("tool_call_id", &R::tool_call_id),
                      field("reasoning_content", &R::reasoning_content), field("reasoning", &R::reasoning));
  }
};

template <>
struct RecordTraits<vesk_core::models::ChatFunctionDefinition> {
  static constexpr std::string_view name = "ChatFunctionDefinition";
  static constexpr auto fields() {
    using R = vesk_core::models::ChatFunctionDefinition;
    // Unlike a call's arguments, parameters holds JSON data, so the schema is written as nested
    // JSON.
    return field_list(field("name", &R::name), field("description", &R::description),
                      field("parameters", &R::parameters));
  }
};

template <>
struct RecordTraits<vesk_core::models::ChatToolDefinition> {
  static constexpr std::string_view name = "ChatToolDefinition";
  static constexpr auto fields() {
    using R = vesk_core::models::ChatToolDefinition;
    return field_list(field("type", &R::type), field("function", &R::function));
  }
};

template <>
struct RecordTraits<vesk_core::models::ChatNamedToolFunction> {
  static constexpr std::string_view name = "ChatNamedToolFunction";
  static constexpr auto fields() {
    using R = vesk_core::models::ChatNamedToolFunction;
    return field_list(field("name", &R::name));
  }
};

template <>
struct RecordTraits<vesk_core::models::ChatNamedToolChoice> {
  static constexpr std::string_view name = "ChatNamedToolChoice";
  static constexpr auto fields() {
    using R = vesk_core::models::ChatNamedToolChoice;
    // With the record above, named("f") becomes {"type":"function","function":{"name":"f"}}.
    return field_list(field("type", &R::type), field("function", &R::function));
  }
};

/// Written as the bare mode text or as the named-function object; never read.
template <>
struct Codec<vesk_core::models::ChatToolChoice> {
  void write(std::string& out, const vesk_core::models::ChatToolChoice& choice) const {
    // The variant has two alternatives, so the else branch can take the named form directly; a
    // third one would make std::get throw there. ChatToolChoiceMode::Auto is written as the bare
    // string "auto".
    if (const auto* mode = std::get_if<vesk_core::models::ChatToolChoiceMode>(&choice.value)) {
      append_string(out, enums::to_string(*mode));
    } else {
      append_record(out, std::get<vesk_core::models::ChatNamedToolChoice>(choice.value));
    }
  }
};

}  // namespace kelvane::json
