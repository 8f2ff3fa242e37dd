#pragma once
// The file tools: "read_file" (read_file.cpp), and "write_file",
// "create_dir", "delete_file" and "rename_file" (write_tools.cpp). Each
// reads its argument record first; errors are thrown, and the executor
// (tools/tool_executor.hpp) makes them results. They reach their paths
// through the workspace's descriptor (tools/workspace_files.hpp) under the
// guard of the runtime settings; those that read or copy a file of any
// size check `stop` between two blocks and end with "tool call cancelled".

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "tools/tool_result.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}

namespace kelvane::tools {

ToolRunResult read_file(const config::RuntimeConfig& config, const std::filesystem::path& root,
                        std::string_view arguments, std::stop_token stop = {});
ToolRunResult write_file(const config::RuntimeConfig& config, const std::filesystem::path& root,
                         std::string_view arguments, std::stop_token stop = {});
ToolRunResult create_dir(const config::RuntimeConfig& config, const std::filesystem::path& root,
                         std::string_view arguments);
ToolRunResult delete_file(const config::RuntimeConfig& config, const std::filesystem::path& root,
                          std::string_view arguments);
ToolRunResult rename_file(const config::RuntimeConfig& config, const std::filesystem::path& root,
                          std::string_view arguments);

}  // namespace kelvane::tools
