#pragma once
// The tools that start a child process (shell_tools.cpp): "bash" runs one
// command line through the configured shell after the command guards
// (tools/shell/command_guards.hpp), "git_status" and "git_diff" run git in
// the workspace. They run on the calling thread and stop their child when
// `stop` is requested. Each reads its argument record first; errors are
// thrown, and the executor (tools/tool_executor.hpp) makes them results.

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "tools/shell/command_runner.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}

namespace kelvane::tools {

ToolRunResult bash(const config::RuntimeConfig& config, const std::filesystem::path& root,
                   std::string_view arguments, const OutputHandler& on_output, std::stop_token stop);
ToolRunResult git_status(const config::RuntimeConfig& config, const std::filesystem::path& root,
                         std::stop_token stop);
ToolRunResult git_diff(const config::RuntimeConfig& config, const std::filesystem::path& root,
                       std::string_view arguments, std::stop_token stop);

}  // namespace kelvane::tools
