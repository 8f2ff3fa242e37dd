#include "tools/tool_executor.hpp"

#include <utility>

#include "tools/workspace_paths.hpp"

namespace kelvane::tools {

ToolRunResult ToolExecutor::denied(std::string_view tool_name, nlohmann::json arguments) {
  nlohmann::json details = nlohmann::json::object();
  details["arguments"] = std::move(arguments);
  details["reason"] = "tool execution denied by user in guarded mode";
  return failure_result(tool_name, "tool execution denied by user", std::move(details));
}

std::filesystem::path ToolExecutor::resolve_path(const std::filesystem::path& root,
                                                 std::string_view path_text) const {
  return resolve_workspace_path(config_.workspace_guard, root, path_text);
}

}  // namespace kelvane::tools
