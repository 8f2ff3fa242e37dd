/*
 * Builds tool definitions and tool calls for tests. The helpers fill in the vesk_core message
 * structs, and the list of six tools is put together through the same helper that a test can use
 * for a single one. Each function returns a fresh value, so a test may change what it gets without
 * affecting another.
 */
#pragma once
// Tool definitions shaped like the agent's own, for the recovery tests.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client::testing {

inline vesk_core::models::ChatToolDefinition tool(std::string name, std::optional<std::string_view> schema) {
  vesk_core::models::ChatToolDefinition def;
  def.function.name = std::move(name);
  // Without a schema, parameters keeps its default value, as for git_status below; a schema that
  // is not valid JSON makes parse throw.
  if (schema) def.function.parameters = nlohmann::json::parse(*schema);
  return def;
}

inline vesk_core::models::ChatToolCall call(std::string id, std::string name, std::string arguments) {
  vesk_core::models::ChatToolCall c;
  c.id = std::move(id);
  c.function.name = std::move(name);
  c.function.arguments = std::move(arguments);
  return c;
}

inline vesk_core::models::ChatToolCall fallback_call(std::string name, std::string arguments) {
  // The id is fixed, so two calls made here differ only in name and arguments.
  return call("call_fallback_0", std::move(name), std::move(arguments));
}

/// read_file, write_file, search, list_files, bash and git_status.
inline std::vector<vesk_core::models::ChatToolDefinition> agent_tools() {
  return {
      tool("read_file",
           R"({"type":"object","properties":{"path":{"type":"string"},"start_line":{"type":"integer"}},
               "required":["path"]})"),
      tool("write_file",
           R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},
               "required":["path","content"]})"),
      tool("search",
           R"({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"}},
               "required":["pattern"]})"),
      tool("list_files", R"({"type":"object","properties":{"path":{"type":"string"}}})"),
      tool("bash", R"({"type":"object","properties":{"command":{"type":"string"}},"required":["command"]})"),
      tool("git_status", std::nullopt),
  };
}

}  // namespace kelvane::client::testing
