#pragma once
// Tool calls that a model wrote into its reply text instead of sending them
// as structured tool calls: a whole JSON document, JSON-like text, a
// bracketed "[tool_call:...] name(...)" marker, or XML-like tags
// (xml_tool_calls.hpp). At most one call is recovered per reply, aimed at an
// offered tool, with a JSON object as its arguments. Also the small text
// scanners the reply finaliser shares: Markdown fence removal and the ends
// of JSON strings and of balanced objects and arrays.
//
// Pure computation; nothing here fails. The two fixed patterns are compiled
// once per process and shared by every thread.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/data.hpp"
#include "json/value.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client {

/// The tool calls written in `content` (with its Markdown fence removed),
/// trying the written forms in order; zero or one call, id "call_fallback_0",
/// arguments compact JSON with sorted keys. Nothing when no tool is offered.
std::vector<vesk_core::models::ChatToolCall> fallback_tool_calls_from_content(
    std::string_view content, std::span<const vesk_core::models::ChatToolDefinition> tools);

/// Byte position of the quote that closes the JSON string opening `text`.
std::optional<std::size_t> find_json_string_end(std::string_view text);

/// Byte position of the bracket that closes the first object or array of
/// `text` (strings and escapes respected); nothing on a mismatch or when the
/// text ends first.
std::optional<std::size_t> find_balanced_json_end(std::string_view text);

/// A call found in JSON written by the model: the offered tool's name and
/// the arguments as compact JSON.
struct FoundToolCall {
  std::string name;
  std::string arguments;

  bool operator==(const FoundToolCall&) const = default;
};

/// From a whole JSON document: its "tool_calls" (array or object), then its
/// "tool_protocol", then the object itself.
std::optional<FoundToolCall> json_tool_call_from_value(
    const kelvane::json::Value& value, std::span<const vesk_core::models::ChatToolDefinition> tools);

/// From one object: "name" naming an offered tool with an "arguments" (else
/// "parameters") object, or else a key named after an offered tool holding
/// an object.
std::optional<FoundToolCall> json_tool_call_from_object(
    const kelvane::json::Value& object, std::span<const vesk_core::models::ChatToolDefinition> tools);

/// The value of `"field":` in JSON-like text: a quoted string (decoded when
/// possible, never coerced), a balanced object or array that parses, or a
/// bare word up to the next line break, ',', '}' or ']' coerced by
/// `property_schema` (which may be null).
std::optional<kelvane::json::Data> extract_json_like_field_value(std::string_view text,
                                                                 std::string_view field,
                                                                 const nlohmann::json& property_schema);
/// `extract_json_like_field_value` with the type that a property's schema
/// names (empty for none), as a buffered value.
std::optional<kelvane::json::Value> json_like_field_value(std::string_view text, std::string_view field,
                                                          std::string_view type);

/// The first "[tool_call:...]" marker followed by a tool name: the name and
/// the byte position just past it.
struct BracketToolCallMarker {
  std::string_view name;
  std::size_t end = 0;
};
std::optional<BracketToolCallMarker> find_bracket_tool_call_marker(std::string_view text);

/// The call of the first bracket marker when it names an offered tool and is
/// followed by "(" and a JSON object; otherwise nothing.
std::vector<vesk_core::models::ChatToolCall> bracket_tool_call_from_content(
    std::string_view text, std::span<const vesk_core::models::ChatToolDefinition> tools);

namespace detail {
/// `text` trimmed; when it is a fenced block (first line opens with three
/// backticks, at least three lines, last line three backticks) the lines
/// between the fences joined with line feeds. A part of `text` when it can
/// be; `storage` holds the answer otherwise.
std::string_view strip_markdown_fences_view(std::string_view text, std::string& storage);
}  // namespace detail

}  // namespace kelvane::client
