/*
 * Decides from the tool table and the parsed arguments whether a call may run in the current
 * interaction mode and whether the user must approve it. The table gives each tool a rule for both
 * questions; some rules also depend on the shell command or the kind of context handle requested.
 * Both gates read handle arguments through one helper, so they cannot disagree about what a call
 * asks for. The two answers are independent: an approved call can still be refused by the mode.
 */
#include "controller/tool_calls/tool_gates.hpp"

#include <optional>
#include <string>

#include "controller/tool_calls/shell_guards.hpp"
#include "controller/tool_calls/structured_result.hpp"
#include "controller/tool_calls/tool_arguments.hpp"
#include "json/nlohmann_bridge.hpp"
#include "protocol/tool_table.hpp"
#include "tools/shell/command_guards.hpp"

namespace kelvane::controller {
namespace {

using protocol::ApprovalRule;
using protocol::OutsideApply;

std::optional<std::string> string_argument(const nlohmann::json& object, const char* key) {
  const std::string* text = json::string_member(object, key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

/// The kind and command of a context-handle call as the tool will read them.
struct HandleRequest {
  // Stays false when neither argument form can be read.
  bool command_output = false;
  std::optional<std::string> command;
};

HandleRequest handle_request(const nlohmann::json& arguments) {
  HandleRequest request;
  if (json::is_object(arguments)) {
    // An absent kind compares unequal to the text, so it counts as not being command output.
    request.command_output = string_argument(arguments, "kind") == "command_output";
    // Filled whatever the kind is, so callers must test command_output before relying on it.
    request.command = string_argument(arguments, "command");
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

// The handle tool is recognised by its table rule, not by its name; another tool given the same
// rule would be treated alike.
bool is_command_output_handle(std::string_view tool_name, const nlohmann::json& arguments) {
  const protocol::ToolSpec* tool = protocol::find_tool(tool_name);
  return tool != nullptr && tool->outside_apply == OutsideApply::UnlessCommandOutput &&
         handle_request(arguments).command_output;
}

bool tool_allowed_in_interaction_mode(config::InteractionMode mode, std::string_view tool_name,
                                      const nlohmann::json& arguments) {
  if (mode == config::InteractionMode::Apply) return true;
  const protocol::ToolSpec* tool = protocol::find_tool(tool_name);
  // Outside apply mode an unknown name is refused, while apply mode has already let it through
  // above.
  if (tool == nullptr) return false;
  switch (tool->outside_apply) {
    case OutsideApply::Allowed:
      return true;
    case OutsideApply::Refused:
      return false;
    case OutsideApply::UnlessCommandOutput:
      return !handle_request(arguments).command_output;
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

bool tool_requires_approval_for_mode(config::SafetyMode mode, std::string_view tool_name,
                                     const nlohmann::json& arguments) {
  const protocol::ToolSpec* tool = protocol::find_tool(tool_name);
  // An unknown name has no approval rule, so no question is asked for it.
  if (tool == nullptr) return false;
  switch (protocol::approval_rule(*tool, mode)) {
    case ApprovalRule::Never:
      return false;
    case ApprovalRule::Always:
      return true;
    case ApprovalRule::RiskyCommand: {
      const std::optional<std::string> command = bash_command_key(arguments);
      // A call without a readable command asks for no approval under this rule.
      return command && is_risky(*command);
    }
    case ApprovalRule::RiskyHandleCommand: {
      const HandleRequest request = handle_request(arguments);
      return request.command_output && request.command && is_risky(*request.command);
    }
  }
  return false;
}

// The first test is wider than the autonomous rule: a command-output handle whose command is not
// classed as risky gets false from the second test but still needs approval through the first.
bool tool_call_needs_approval(config::SafetyMode mode, std::string_view tool_name,
                              const nlohmann::json& arguments) {
  return is_command_output_handle(tool_name, arguments) ||
         tool_requires_approval_for_mode(mode, tool_name, arguments);
}

tools::ToolRunResult interaction_mode_refusal(config::InteractionMode mode, std::string_view tool_name) {
  return structured_failure(
      tool_name, "tool blocked by interaction mode",
      tools::Details{
          {"interaction_mode", enums::to_string(mode)},
          {"tool", tool_name},
          {"suggestion",
           "Switch to /apply mode to use mutating tools. You can suggest the user switch modes."}});
}

}  // namespace kelvane::controller
