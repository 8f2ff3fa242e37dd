#pragma once
// The tool executor runs one tool call of the model inside one workspace and
// always answers with a `ToolRunResult`: a tool call never fails the turn.
// It holds a copy of the runtime settings and nothing else; the workspace
// root comes with every call. The gates (interaction mode, approval,
// duplicates) are the controller's and were passed before a call gets here.
//
// Thread-safety: an executor is shared read-only; several calls may run at
// once. Where a tool's body runs comes from the tool table: a
// `ToolRuns::BlockingPool` tool runs on the blocking pool under a time limit
// and finishes in the background when it passes; a `ToolRuns::CallingThread`
// tool ("bash", "git_status", "git_diff") runs on the calling thread and
// stops its child when `stop` is requested.
//
// The tool bodies are free functions of their families, each taking the
// settings it reads: tools/file/file_tools.hpp, tools/search/search_tools.hpp,
// tools/patch/patch_tools.hpp and tools/shell/shell_tools.hpp.
//
// A new tool: its row in the tool table (protocol/tool_table.hpp), which
// every gate, label, path rule and recovery alias reads; then what only its
// own code can give: its schema in tool_definitions.cpp, its body as a free
// function in its family (argument record in tools/tool_args.hpp) with its
// entry in `kToolBodies` in tool_executor.cpp, or for a tool of the
// controller's own its `OwnTool` handler in
// controller/tool_calls/tool_call_execution.cpp. Tests:
// tests/app/tool_table_test.cpp checks that every row has its schema and
// body and that each reader agrees with the row; tests/tools/<family>/ the
// body itself.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "tools/shell/command_runner.hpp"
#include "tools/tool_result.hpp"

namespace vesk_core::models {
struct ChatToolCall;  // vesk_core/models/chat_message.hpp
}

namespace kelvane::tools {

/// The failed result "tool execution failed" for `error`: details "error"
/// hold its outermost message and, when a system call failed under it,
/// "cause" holds the messages beneath (the system's reason, "No such file
/// or directory"), so the model and the user learn why and not only what.
ToolRunResult execution_failure(std::string_view tool_name, const Error& error);

class ToolExecutor {
 public:
  explicit ToolExecutor(config::RuntimeConfig config) : config_(std::move(config)) {}

  const config::RuntimeConfig& config() const { return config_; }

  /// Runs the call; an error of the body becomes the failed result
  /// "tool execution failed" of `execution_failure`.
  ToolRunResult execute(const std::filesystem::path& root, const vesk_core::models::ChatToolCall& call,
                        std::stop_token stop = {}) const;
  /// As `execute`, streaming the output of "bash" to `on_output`.
  ToolRunResult execute_with_output_handler(const std::filesystem::path& root,
                                            const vesk_core::models::ChatToolCall& call,
                                            const OutputHandler& on_output, std::stop_token stop = {}) const;
  /// The dispatch itself: a result, or the body's error thrown.
  ToolRunResult execute_inner(const std::filesystem::path& root, const vesk_core::models::ChatToolCall& call,
                              const OutputHandler& on_output, std::stop_token stop = {}) const;

  /// The result of a call the approver refused.
  static ToolRunResult denied(std::string_view tool_name, const nlohmann::json& arguments);

 private:
  config::RuntimeConfig config_;
};

}  // namespace kelvane::tools
