// Bodies not built yet: each fails as a tool error, so a call reaches the
// model as "tool execution failed". Each goes when its own file defines it.

#include "error/error.hpp"
#include "tools/file/backup.hpp"
#include "tools/shell/command_guards.hpp"
#include "tools/tool_executor.hpp"

namespace kelvane::tools {

ToolRunResult ToolExecutor::execute(const std::filesystem::path&, const vesk_core::models::ChatToolCall&,
                                    std::stop_token) const {
  throw Error("execute is not built yet");
}
ToolRunResult ToolExecutor::execute_with_output_handler(const std::filesystem::path&,
                                                        const vesk_core::models::ChatToolCall&,
                                                        const OutputHandler&, std::stop_token) const {
  throw Error("execute_with_output_handler is not built yet");
}
ToolRunResult ToolExecutor::execute_inner(const std::filesystem::path&, const vesk_core::models::ChatToolCall&,
                                          const OutputHandler&, std::stop_token) const {
  throw Error("execute_inner is not built yet");
}
ToolRunResult ToolExecutor::read_file(const std::filesystem::path&, std::string_view) const {
  throw Error("read_file is not built yet");
}
ToolRunResult ToolExecutor::list_files(const std::filesystem::path&, std::string_view) const {
  throw Error("list_files is not built yet");
}
ToolRunResult ToolExecutor::search(const std::filesystem::path&, std::string_view) const {
  throw Error("search is not built yet");
}
ToolRunResult ToolExecutor::write_file(const std::filesystem::path&, std::string_view) const {
  throw Error("write_file is not built yet");
}
ToolRunResult ToolExecutor::create_dir(const std::filesystem::path&, std::string_view) const {
  throw Error("create_dir is not built yet");
}
ToolRunResult ToolExecutor::delete_file(const std::filesystem::path&, std::string_view) const {
  throw Error("delete_file is not built yet");
}
ToolRunResult ToolExecutor::rename_file(const std::filesystem::path&, std::string_view) const {
  throw Error("rename_file is not built yet");
}
ToolRunResult ToolExecutor::apply_patch(const std::filesystem::path&, std::string_view) const {
  throw Error("apply_patch is not built yet");
}
ToolRunResult ToolExecutor::apply_multi_patch(const std::filesystem::path&, std::string_view) const {
  throw Error("apply_multi_patch is not built yet");
}
ToolRunResult ToolExecutor::bash(const std::filesystem::path&, std::string_view, const OutputHandler&,
                                 std::stop_token) const {
  throw Error("bash is not built yet");
}
ToolRunResult ToolExecutor::git_status(const std::filesystem::path&, std::stop_token) const {
  throw Error("git_status is not built yet");
}
ToolRunResult ToolExecutor::git_diff(const std::filesystem::path&, std::string_view, std::stop_token) const {
  throw Error("git_diff is not built yet");
}
void create_backup(const std::filesystem::path&) { throw Error("create_backup is not built yet"); }

ShellCommandClass classify_shell_command(std::string_view) {
  throw Error("classify_shell_command is not built yet");
}

}  // namespace kelvane::tools
