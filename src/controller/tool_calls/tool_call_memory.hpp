#pragma once
// What a run (one user prompt, all its scopes) remembers of its tool calls
// for the duplicate and premature-verification guards, and the guards that
// consult it. Read and changed only by the task running the turn, between
// tool calls.
//
// Per call routed through the controller's gates (not the concurrent
// read-only groups, and not the controller's own tools):
//
//   if (auto skipped = memory.guard(prompt, name, arguments)) result = *skipped;
//   else result = run it;
//   if (result.ok) memory.note_success(name, arguments);

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tools/tool_result.hpp"

namespace kelvane::controller {

/// The duplicate key of a reading call: the tool name, ":" and the arguments
/// as compact JSON with sorted keys. The array form is keyed as the object
/// it reads as, so the same read cannot pass twice by changing form.
std::string read_only_call_key(std::string_view tool_name, const nlohmann::json& arguments);

/// The failed result of a reading call already done successfully.
tools::ToolRunResult duplicate_read_only_call_result(std::string_view tool_name);

struct ToolCallMemory {
  /// Command keys of successful shell commands since the last edit that did
  /// not look as if they changed the workspace.
  std::set<std::string> seen_bash_commands;
  /// Keys of successful "read_file", "list_files" and "search" calls since
  /// the last edit.
  std::set<std::string> completed_read_calls;
  /// A reading call has succeeded in this run. Never cleared.
  bool inspected_workspace = false;
  /// A file-editing tool has succeeded in this run. Never cleared.
  bool edited_workspace = false;

  /// The result that replaces the call when a guard stops it, or nothing
  /// when it may run. "bash": the premature-verification refusal, then the
  /// skipped duplicate; a reading call already done: the duplicate refusal.
  /// `prompt` is the prompt of the scope making the call.
  std::optional<tools::ToolRunResult> guard(std::string_view prompt, std::string_view tool_name,
                                            const nlohmann::json& arguments) const;

  /// Bookkeeping after a call whose result is ok.
  void note_success(std::string_view tool_name, const nlohmann::json& arguments);

  /// Bookkeeping after a successful call of a concurrent read-only group:
  /// the inspection flag only.
  void note_group_read_success(std::string_view tool_name);
};

}  // namespace kelvane::controller
