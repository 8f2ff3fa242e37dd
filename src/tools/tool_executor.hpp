#pragma once
// The tool executor runs one tool call of the model inside one workspace and
// always answers with a `ToolRunResult`: a tool call never fails the turn.
// It holds a copy of the runtime settings and nothing else; the workspace
// root comes with every call. The gates (interaction mode, approval,
// duplicates) are the controller's and were passed before a call gets here.
//
// Thread-safety: an executor is shared read-only; several calls may run at
// once. File tools run on the blocking pool under a time limit and finish in
// the background when it passes; "bash", "git_status" and "git_diff" run on
// the calling thread and stop their child when `stop` is requested.
//
// The tool bodies are free functions of their families, each taking the
// settings it reads: tools/file/file_tools.hpp, tools/search/search_tools.hpp,
// tools/patch/patch_tools.hpp and tools/shell/shell_tools.hpp.
//
// A new tool: its body as a free function in its family, taking the settings
// it reads; its argument record in tools/tool_args.hpp; its schema in
// tool_definitions.cpp (base, write or reasoning group); its name in
// `execute_inner`, and in `kFileToolNames`/`run_file_tool` for a file tool.
// Then the controller's gates: `kAllowedWithoutApplyMode` and
// `kApprovedInGuardedMode` in controller/tool_calls/tool_gates.cpp,
// `is_groupable_read_only_tool` for a reading tool, and its texts in
// approval/approval_request.cpp if it needs approval. Tests:
// tests/tools/<family>/, tests/tools/tool_definitions_test.cpp and
// tests/controller/tool_calls/.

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
  static ToolRunResult denied(std::string_view tool_name, nlohmann::json arguments);

 private:
  config::RuntimeConfig config_;
};

}  // namespace kelvane::tools
