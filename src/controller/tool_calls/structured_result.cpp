#include "controller/tool_calls/structured_result.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"

namespace kelvane::controller {

tools::ToolRunResult structured_success(std::string_view tool_name, std::string_view summary,
                                        tools::Details details) {
  return tools::success_result(tool_name, summary, std::move(details));
}

tools::ToolRunResult structured_failure(std::string_view tool_name, std::string_view summary,
                                        tools::Details details) {
  return tools::failure_result(tool_name, summary, std::move(details));
}

std::optional<nlohmann::json> parse_tool_details(std::string_view result_text) {
  std::optional<json::Value> parsed = json::parse_if_valid(result_text);
  if (!parsed) return std::nullopt;
  nlohmann::json document = json::to_nlohmann(std::move(*parsed));
  if (!document.is_object()) return std::nullopt;
  auto found = document.find("details");
  if (found == document.end()) return std::nullopt;
  return std::move(*found);
}

json::Data tool_details_or_empty(std::string_view result_text) {
  return parse_tool_details(result_text).value_or(nlohmann::json::object());
}

Error refused_tool_call(std::string message) { return Error(std::move(message), RefusedToolCall{}); }

tools::ToolRunResult refused_tool_call_result(std::string_view tool_name, const Error& error) {
  return structured_failure(tool_name, error.what(), tools::Details{{"error", error.full_text()}});
}

}  // namespace kelvane::controller
