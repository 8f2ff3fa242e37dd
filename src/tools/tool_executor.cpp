#include "tools/tool_executor.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "error/error.hpp"
#include "time/saturating.hpp"
#include "tools/blocking_tool_run.hpp"
#include "tools/file/file_tools.hpp"
#include "tools/patch/patch_tools.hpp"
#include "tools/search/search_tools.hpp"
#include "tools/shell/shell_tools.hpp"
#include "tools/workspace_paths.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::tools {
namespace {

constexpr std::array<std::string_view, 9> kFileToolNames = {
    "read_file",   "list_files",  "search",      "write_file",       "create_dir",
    "delete_file", "rename_file", "apply_patch", "apply_multi_patch"};

bool is_file_tool(std::string_view name) {
  for (const auto file_tool : kFileToolNames) {
    if (name == file_tool) return true;
  }
  return false;
}

// Runs on a pool thread with the task's own copies of everything.
ToolRunResult run_file_tool(const ToolExecutor& executor, const std::filesystem::path& root,
                            std::string_view name, std::string_view arguments, const std::stop_token& stop) {
  const config::RuntimeConfig& config = executor.config();
  if (name == "read_file") return read_file(config, root, arguments, stop);
  if (name == "list_files") return list_files(config, root, arguments, stop);
  if (name == "search") return search(config, root, arguments, stop);
  if (name == "write_file") return write_file(config, root, arguments, stop);
  if (name == "create_dir") return create_dir(config, root, arguments);
  if (name == "delete_file") return delete_file(config, root, arguments);
  if (name == "rename_file") return rename_file(config, root, arguments);
  if (name == "apply_patch") return apply_patch(config, root, arguments, stop);
  if (name == "apply_multi_patch") return apply_multi_patch(config, root, arguments, stop);
  throw Error("unexpected tool");
}

}  // namespace

ToolRunResult execution_failure(std::string_view tool_name, const Error& error) {
  nlohmann::json details{{"error", error.what()}};
  if (error.find<OsErrorMarker>() != nullptr && error.chain().size() > 1) {
    std::string cause;
    for (const std::string& message : error.causes()) {
      if (!cause.empty()) cause += ": ";
      cause += message;
    }
    details["cause"] = std::move(cause);
  }
  return failure_result(tool_name, "tool execution failed", std::move(details));
}

ToolRunResult ToolExecutor::execute(const std::filesystem::path& root,
                                    const vesk_core::models::ChatToolCall& call, std::stop_token stop) const {
  return execute_with_output_handler(root, call, OutputHandler{}, std::move(stop));
}

ToolRunResult ToolExecutor::execute_with_output_handler(const std::filesystem::path& root,
                                                        const vesk_core::models::ChatToolCall& call,
                                                        const OutputHandler& on_output,
                                                        std::stop_token stop) const {
  try {
    return execute_inner(root, call, on_output, std::move(stop));
  } catch (...) {
    // An internal fault (Panic) is not a tool failure and goes on up.
    return execution_failure(call.function.name, current_exception_as_error());
  }
}

ToolRunResult ToolExecutor::execute_inner(const std::filesystem::path& root,
                                          const vesk_core::models::ChatToolCall& call,
                                          const OutputHandler& on_output, std::stop_token stop) const {
  const std::uint64_t file_limit_secs = file_tool_time_limit_secs(config_.command_timeout_secs);
  const std::string& name = call.function.name;
  const std::string& arguments = call.function.arguments;

  if (is_file_tool(name)) {
    // The body sees the stop too: a stopped call's body ends soon instead
    // of holding its thread (and the process's exit) to the end of its work.
    auto body = [executor = *this, root = root, name = name, arguments = arguments, stop] {
      return run_file_tool(executor, root, name, arguments, stop);
    };
    return run_on_blocking_pool(name, std::move(body),
                                task::Deadline::after(time::saturating_seconds(file_limit_secs)),
                                file_limit_secs, std::move(stop));
  }
  if (name == "bash") return bash(config_, root, arguments, on_output, std::move(stop));
  if (name == "git_status") return git_status(config_, root, std::move(stop));
  if (name == "git_diff") return git_diff(config_, root, arguments, std::move(stop));
  return failure_result(name, "unsupported tool",
                        nlohmann::json{{"error", "unsupported tool '" + name + "'"}});
}

ToolRunResult ToolExecutor::denied(std::string_view tool_name, nlohmann::json arguments) {
  nlohmann::json details = nlohmann::json::object();
  details["arguments"] = std::move(arguments);
  details["reason"] = "tool execution denied by user in guarded mode";
  return failure_result(tool_name, "tool execution denied by user", std::move(details));
}

}  // namespace kelvane::tools
