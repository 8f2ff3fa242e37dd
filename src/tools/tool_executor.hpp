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

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/runtime_config.hpp"
#include "tools/tool_result.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::tools {

struct CommandOutcome;  // tools/shell/command_outcome.hpp

/// Receives output of a running command: the stream name ("stdout" or
/// "stderr") and one chunk of text, in the order read.
using OutputHandler = std::function<void(std::string stream, std::string chunk)>;

class ToolExecutor {
 public:
  explicit ToolExecutor(config::RuntimeConfig config) : config_(std::move(config)) {}

  const config::RuntimeConfig& config() const { return config_; }

  /// Runs the call; an error of the body becomes the failed result
  /// "tool execution failed" carrying the error's outermost message.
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

  /// A path argument as a path, confined to the workspace under the guard
  /// "strict" (see tools/workspace_paths.hpp).
  std::filesystem::path resolve_path(const std::filesystem::path& root, std::string_view path_text) const;

  // The bodies. Each reads its argument record first; errors are thrown.
  // The file tools reach their paths through the workspace's descriptor
  // (tools/workspace_files.hpp); those that read or copy a file of any size
  // check `stop` between two blocks and end with "tool call cancelled".
  ToolRunResult read_file(const std::filesystem::path& root, std::string_view arguments,
                          std::stop_token stop = {}) const;
  ToolRunResult list_files(const std::filesystem::path& root, std::string_view arguments,
                           std::stop_token stop = {}) const;
  ToolRunResult search(const std::filesystem::path& root, std::string_view arguments,
                       std::stop_token stop = {}) const;
  ToolRunResult write_file(const std::filesystem::path& root, std::string_view arguments,
                           std::stop_token stop = {}) const;
  ToolRunResult create_dir(const std::filesystem::path& root, std::string_view arguments) const;
  ToolRunResult delete_file(const std::filesystem::path& root, std::string_view arguments) const;
  ToolRunResult rename_file(const std::filesystem::path& root, std::string_view arguments) const;
  ToolRunResult apply_patch(const std::filesystem::path& root, std::string_view arguments,
                            std::stop_token stop = {}) const;
  ToolRunResult apply_multi_patch(const std::filesystem::path& root, std::string_view arguments,
                                  std::stop_token stop = {}) const;
  ToolRunResult bash(const std::filesystem::path& root, std::string_view arguments,
                     const OutputHandler& on_output, std::stop_token stop) const;
  ToolRunResult git_status(const std::filesystem::path& root, std::stop_token stop) const;
  ToolRunResult git_diff(const std::filesystem::path& root, std::string_view arguments,
                         std::stop_token stop) const;

  /// Runs `program` with `args` in `root` under the command time limit
  /// (tools/shell/command_runner.cpp), streaming decoded output to
  /// `on_output` when it is set. Throws when the program cannot be started
  /// ("spawn '{}' with args {} in {}"), when reading or waiting fails, and
  /// "command cancelled" when `stop` ends the run.
  CommandOutcome run_direct_command(const std::filesystem::path& root, std::string_view program,
                                    const std::vector<std::string>& args, const OutputHandler& on_output,
                                    std::stop_token stop) const;

 private:
  config::RuntimeConfig config_;
};

}  // namespace kelvane::tools
