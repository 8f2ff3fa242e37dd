#include "controller/tool_calls/tool_gates.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "controller/tool_calls/shell_guards.hpp"
#include "controller/tool_calls/structured_result.hpp"
#include "controller/tool_calls/tool_arguments.hpp"
#include "tools/shell/command_guards.hpp"

namespace kelvane::controller {
namespace {

constexpr std::string_view kCreateContextHandle = "create_context_handle";

constexpr std::array<std::string_view, 10> kAllowedWithoutApplyMode = {
    "read_file",      "list_files",    "search",         "git_status",      "git_diff",
    "suggest_memory", "suggest_skill", "recursive_call", "search_sessions", "list_context_handles"};

constexpr std::array<std::string_view, 7> kApprovedInGuardedMode = {
    "bash", "write_file", "create_dir", "apply_patch", "delete_file", "rename_file", "apply_multi_patch"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

/// The kind and command of a context-handle call as the tool will read them.
struct HandleRequest {
  bool command_output = false;
  std::optional<std::string> command;
};

HandleRequest handle_request(const nlohmann::json& arguments) {
  HandleRequest request;
  if (arguments.is_object()) {
    request.command_output = string_member(arguments, "kind") == "command_output";
    request.command = string_member(arguments, "command");
  } else if (auto positional = read_array_form<CreateContextHandleArgs>(arguments)) {
    request.command_output = positional->kind == context::ContextHandleKind::CommandOutput;
    request.command = std::move(positional->command);
  }
  return request;
}

bool is_risky(std::string_view command) {
  return tools::classify_shell_command(command) == tools::ShellCommandClass::Risky;
}

}  // namespace

bool is_command_output_handle(std::string_view tool_name, const nlohmann::json& arguments) {
  return tool_name == kCreateContextHandle && handle_request(arguments).command_output;
}

bool tool_allowed_in_interaction_mode(config::InteractionMode mode, std::string_view tool_name,
                                      const nlohmann::json& arguments) {
  if (mode == config::InteractionMode::Apply) return true;
  if (listed(kAllowedWithoutApplyMode, tool_name)) return true;
  return tool_name == kCreateContextHandle && !handle_request(arguments).command_output;
}

bool tool_requires_approval_for_mode(config::SafetyMode mode, std::string_view tool_name,
                                     const nlohmann::json& arguments) {
  if (mode == config::SafetyMode::Guarded) return listed(kApprovedInGuardedMode, tool_name);
  if (tool_name == "bash") {
    const std::optional<std::string> command = bash_command_key(arguments);
    return command && is_risky(*command);
  }
  if (tool_name == kCreateContextHandle) {
    const HandleRequest request = handle_request(arguments);
    return request.command_output && request.command && is_risky(*request.command);
  }
  return false;
}

bool tool_call_needs_approval(config::SafetyMode mode, std::string_view tool_name,
                              const nlohmann::json& arguments) {
  return is_command_output_handle(tool_name, arguments) ||
         tool_requires_approval_for_mode(mode, tool_name, arguments);
}

tools::ToolRunResult interaction_mode_refusal(config::InteractionMode mode, std::string_view tool_name) {
  return structured_failure(
      tool_name, "tool blocked by interaction mode",
      {{"interaction_mode", enums::to_string(mode)},
       {"tool", tool_name},
       {"suggestion",
        "Switch to /apply mode to use mutating tools. You can suggest the user switch modes."}});
}

}  // namespace kelvane::controller
