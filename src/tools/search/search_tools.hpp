#pragma once
// The tools that look through the workspace: "list_files" (list_files.cpp)
// and "search" (search.cpp), both over the ignore-aware walk
// (tools/search/workspace_walk.hpp). Each reads its argument record first;
// errors are thrown, and the executor (tools/tool_executor.hpp) makes them
// results. A stop requested ends the walk soon.

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "tools/tool_result.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}

namespace kelvane::tools {

ToolRunResult list_files(const config::RuntimeConfig& config, const std::filesystem::path& root,
                         std::string_view arguments, std::stop_token stop = {});
ToolRunResult search(const config::RuntimeConfig& config, const std::filesystem::path& root,
                     std::string_view arguments, std::stop_token stop = {});

}  // namespace kelvane::tools
