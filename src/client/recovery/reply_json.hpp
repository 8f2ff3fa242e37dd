#pragma once
// Small helpers shared by the reply finaliser and the tool-call recovery:
// judging and reading JSON written by the model, white-space classes and
// tool look-up. Internal to the client module.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client::detail {

/// `text` read as one JSON value (RFC 8259, JSON white space around it, no
/// comments, nesting limited as for every JSON read from outside), or
/// nothing when it is not exactly one value. Repeated keys are kept; read
/// as data, the later one counts (`member_of`, `compact_json`).
std::optional<kelvane::json::Value> parse_json(std::string_view text);

/// The compact text of `value` as data: object keys in ascending byte
/// order, of repeated keys the later one.
std::string compact_json(kelvane::json::Value value);

/// The member `key` of `value` as data (the later of repeated ones) when
/// `value` is an object holding it; null otherwise.
const kelvane::json::Value* member_of(const kelvane::json::Value& value, std::string_view key);
/// The "type" of a property's schema when it is a string; empty otherwise.
std::string_view schema_type(const kelvane::json::Value& property_schema);
/// Sets the member `key` of `object` to `value`, as data: the member that
/// counts is replaced, or a new one added.
void set_member(kelvane::json::Object& object, std::string_view key, kelvane::json::Value value);

/// Space, tab, line feed, form feed and carriage return (no vertical tab).
inline bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

/// The first byte position at or after `pos` that does not start a Unicode
/// White_Space character.
std::size_t skip_whitespace(std::string_view s, std::size_t pos);

/// The first tool whose function name equals `name` exactly, or nullptr.
const vesk_core::models::ChatToolDefinition* find_tool(
    std::span<const vesk_core::models::ChatToolDefinition> tools, std::string_view name);

/// Stops the process: a fixed regular expression did not compile, which is a
/// fault of this program, not of its input.
[[noreturn]] void regex_failure(std::string_view what, const std::string& engine_error);

/// The `parameters` object member `key` of a tool, or nullptr when the tool
/// has no parameters, they are not an object or the member is missing.
const nlohmann::json* schema_member(const vesk_core::models::ChatToolDefinition& tool, const char* key);

}  // namespace kelvane::client::detail
