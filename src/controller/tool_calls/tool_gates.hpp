#pragma once
// Which tool calls the interaction mode lets run, and which the user must
// approve first. Both rules read the call's parsed arguments as the tool
// will read them: an object by its "kind" and "command" strings, the array
// form through the tool's own record, so neither form slips past a gate.
// Pure functions.
//
// The caller applies them in this order: approval (`tool_call_needs_approval`;
// a denial ends the call), the tool-started event, the interaction mode
// (`tool_allowed_in_interaction_mode`, refused with
// `interaction_mode_refusal`), then the duplicate and shell guards.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "config/modes.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::controller {

/// A "create_context_handle" call whose kind is "command_output": it runs a
/// shell command.
bool is_command_output_handle(std::string_view tool_name, const nlohmann::json& arguments);

/// "apply" allows everything; "plan" and "review" allow the reading tools,
/// the controller's own tools and context handles other than command output.
bool tool_allowed_in_interaction_mode(config::InteractionMode mode, std::string_view tool_name,
                                      const nlohmann::json& arguments);

/// "guarded": the shell and the file-changing tools. "autonomous": a shell
/// command, or the command of a command-output handle, that the shell
/// classifier calls risky.
bool tool_requires_approval_for_mode(config::SafetyMode mode, std::string_view tool_name,
                                     const nlohmann::json& arguments);

/// The rule above, and every command-output handle in either safety mode.
bool tool_call_needs_approval(config::SafetyMode mode, std::string_view tool_name,
                              const nlohmann::json& arguments);

/// The failed result of a call the interaction mode does not allow.
tools::ToolRunResult interaction_mode_refusal(config::InteractionMode mode, std::string_view tool_name);

}  // namespace kelvane::controller
