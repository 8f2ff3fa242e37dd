// Bodies not built yet: each fails as a tool error, so a call reaches the
// model as "tool execution failed". Each goes when its own file defines it.

#include "error/error.hpp"
#include "tools/tool_executor.hpp"

namespace kelvane::tools {

ToolRunResult ToolExecutor::apply_patch(const std::filesystem::path&, std::string_view) const {
  throw Error("apply_patch is not built yet");
}
ToolRunResult ToolExecutor::apply_multi_patch(const std::filesystem::path&, std::string_view) const {
  throw Error("apply_multi_patch is not built yet");
}

}  // namespace kelvane::tools
