#pragma once
// The controller's guards on "bash" calls, against two habits of models:
// rerunning a command that just succeeded, and running the build or the
// tests before anything was edited. Text heuristics only: substring tests on
// the command or prompt with ASCII letters lower-cased, trimming by Unicode
// White_Space. Pure functions; the run's memory of what happened lives in
// `ToolCallMemory` (controller/tool_calls/tool_call_memory.hpp).

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_result.hpp"

namespace kelvane::controller {

/// The command a "bash" call asks for, as the tool will read it: the
/// "command" string of an object, or the first element of the array form
/// when that form reads as the tool's record. Untrimmed.
std::optional<std::string> bash_command_argument(const nlohmann::json& arguments);

/// The command trimmed; nothing when there is none or it is blank.
std::optional<std::string> bash_command_key(const nlohmann::json& arguments);

/// True when the command looks as if it changes files: a known
/// file-changing command, or an output redirection to anything but a
/// standard stream or /dev/null.
bool bash_likely_mutates_workspace(std::string_view command);

/// True when the prompt asks for changes ("fix", "add ", ..., anywhere,
/// inside longer words too).
bool prompt_likely_requires_workspace_edits(std::string_view prompt);

/// True when a build, test or lint command must wait for an edit: the prompt
/// asks for changes, the workspace was inspected and nothing was edited yet.
bool should_block_pre_edit_verification_bash(std::string_view prompt, std::string_view command_key,
                                             bool inspected_workspace, bool edited_workspace);

/// The successful "skipped" result of a repeated command.
tools::ToolRunResult duplicate_bash_result(std::string_view command_key);
/// The refusal of a verification command run before any edit.
tools::ToolRunResult premature_verification_bash_result(std::string_view command_key);

}  // namespace kelvane::controller
