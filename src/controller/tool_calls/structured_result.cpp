/*
 * Builds the controller's own tool results through the shared result builders, and reads the
 * "details" back out of a result's text. It also makes and renders refused calls: an error marked
 * here is recognised by its marker further up and turned into a failed result.
 */
#include "controller/tool_calls/structured_result.hpp"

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

std::optional<json::Data> tool_details(std::string_view result_text) {
  std::optional<json::Value> parsed = json::parse_if_valid(result_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Of repeated keys the later wins, as when the document is read as data.
  json::Object& members = parsed->as_object();
  // Walked from the back, so {"details": 1, "details": 2} gives 2. The value is moved out of the
  // local document, and the caller owns it.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == "details") return json::to_data(std::move(it->value));
  }
  return std::nullopt;
}

json::Data tool_details_or_empty(std::string_view result_text) {
  if (std::optional<json::Data> details = tool_details(result_text)) return std::move(*details);
  return json::to_data(json::Value(json::Object{}));
}

// The marker, not the message, is what `run_own_tool` looks for when it decides between answering
// the model and rethrowing.
Error refused_tool_call(std::string message) { return Error(std::move(message), RefusedToolCall{}); }

tools::ToolRunResult refused_tool_call_result(std::string_view tool_name, const Error& error) {
  return structured_failure(tool_name, error.what(), tools::Details{{"error", error.full_text()}});
}

}  // namespace kelvane::controller
