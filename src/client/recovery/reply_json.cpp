#include "client/recovery/reply_json.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "text/unicode.hpp"

namespace kelvane::client::detail {

std::optional<nlohmann::json> parse_json(std::string_view text) {
  std::optional<json::Value> parsed = json::parse_if_valid(text);
  if (!parsed) return std::nullopt;
  return json::to_nlohmann(std::move(*parsed));
}

std::string compact_json(const nlohmann::json& value) { return json::dump_compact(value); }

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
    pos = next;
  }
  return pos;
}

void regex_failure(std::string_view what, const std::string& engine_error) {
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
  const nlohmann::json& params = **tool.function.parameters;
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace kelvane::client::detail
