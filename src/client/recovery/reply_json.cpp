/*
 * Reads and edits JSON values under one rule, that the last of repeated keys counts, and looks up
 * offered tools and their schema members. member_of and set_member both walk an object from its
 * end, so a write lands on the very member that a later read returns. The pointers and views
 * handed out point into the caller's values, which must outlive them.
 */
#include "client/recovery/reply_json.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "text/unicode.hpp"

namespace kelvane::client::detail {

std::optional<json::Value> parse_json(std::string_view text) { return json::parse_if_valid(text); }

std::string compact_json(json::Value value) { return json::compact_data_text(std::move(value)); }

const json::Value* member_of(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const json::Object& members = value.as_object();
  // From the back, so {"a":1,"a":2} answers 2 for "a".
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string_view schema_type(const json::Value& property_schema) {
  const json::Value* type = member_of(property_schema, "type");
  return type != nullptr && type->is_string() ? std::string_view(type->as_string()) : std::string_view();
}

void set_member(json::Object& object, std::string_view key, json::Value value) {
  // Only the last match is overwritten; earlier duplicates stay, hidden from member_of.
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->key == key) {
      it->value = std::move(value);
      return;
    }
  }
  object.push_back(json::Member{std::string(key), std::move(value)});
}

std::size_t skip_whitespace(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (!text::is_unicode_whitespace(b)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const char32_t c = text::decode_one(s, next);
    if (c == 0xFFFD || !text::is_unicode_whitespace(c)) break;
    // Advancing only once the character has proved to be white space leaves pos at the first byte
    // of whatever stops the scan.
    pos = next;
  }
  return pos;
}

void regex_failure(std::string_view what, const std::string& engine_error) {
  // A string_view need not end in a NUL, so the precision bounds what is printed.
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), engine_error.c_str());
  std::abort();
}

const vesk_core::models::ChatToolDefinition* find_tool(
    std::span<const vesk_core::models::ChatToolDefinition> tools, std::string_view name) {
  for (const auto& tool : tools) {
    if (tool.function.name == name) return &tool;
  }
  return nullptr;
}

const nlohmann::json* schema_member(const vesk_core::models::ChatToolDefinition& tool, const char* key) {
  if (!tool.function.parameters) return nullptr;
  return json::find_member(**tool.function.parameters, key);
}

}  // namespace kelvane::client::detail
