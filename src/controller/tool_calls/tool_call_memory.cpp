/*
 * Keeps a run from repeating work by turning a tool call into a text key and looking it up among
 * the calls that already succeeded. Shell commands and reading calls have separate sets, and
 * note_success must build its keys exactly as guard does, or repeats go unnoticed. A successful
 * call of a Write tool empties both sets, since earlier output may no longer match the files. The
 * two flags outlive that reset and feed the check on verification commands run before an edit.
 */
#include "controller/tool_calls/tool_call_memory.hpp"

#include "controller/tool_calls/shell_guards.hpp"
#include "controller/tool_calls/structured_result.hpp"
#include "controller/tool_calls/tool_arguments.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "protocol/tool_table.hpp"
#include "tools/tool_args.hpp"

namespace kelvane::controller {
namespace {

bool is_tool_of_kind(std::string_view name, protocol::ToolKind kind) {
  return protocol::tool_kind(name) == kind;
}

bool inspects_workspace(std::string_view name) {
  const protocol::ToolSpec* tool = protocol::find_tool(name);
  return tool != nullptr && tool->inspects_workspace;
}

/// The array form of a reading tool's arguments as the object it reads as.
/// Its compact text, as any other arguments' text.
template <class R>
std::optional<std::string> positional_as_object(const nlohmann::json& arguments) {
  std::optional<R> record = read_array_form<R>(arguments);
  if (!record) return std::nullopt;
  // The record passes through its JSON text to reach the same compact form as other arguments. If
  // a step fails, the caller keys the arguments as they came.
  std::optional<json::Value> value = json::parse_if_valid(json::write_record(*record));
  if (!value) return std::nullopt;
  return json::compact_data_text(*std::move(value));
}

std::optional<std::string> reading_call_as_object(std::string_view tool_name,
                                                  const nlohmann::json& arguments) {
  if (tool_name == "read_file") return positional_as_object<tools::ReadFileArgs>(arguments);
  if (tool_name == "list_files") return positional_as_object<tools::ListFilesArgs>(arguments);
  if (tool_name == "search") return positional_as_object<tools::SearchArgs>(arguments);
  return std::nullopt;
}

}  // namespace

// The name in front keeps two tools with equal arguments apart.
std::string read_only_call_key(std::string_view tool_name, const nlohmann::json& arguments) {
  std::string key(tool_name);
  key += ':';
  if (std::optional<std::string> object = reading_call_as_object(tool_name, arguments)) {
    key += *object;
  } else {
    key += json::dump_compact(arguments);
  }
  return key;
}

tools::ToolRunResult duplicate_read_only_call_result(std::string_view tool_name) {
  return structured_failure(
      tool_name, "duplicate read-only call (" + std::string(tool_name) + " already executed successfully)",
      tools::Details{
          {"tool", tool_name},
          {"note", "This read operation was already performed in this turn. Use the previous result."}});
}

std::optional<tools::ToolRunResult> ToolCallMemory::guard(std::string_view prompt, std::string_view tool_name,
                                                          const nlohmann::json& arguments) const {
  if (is_tool_of_kind(tool_name, protocol::ToolKind::Shell)) {
    const std::optional<std::string> key = bash_command_key(arguments);
    // Without a command there is nothing to compare, so neither shell guard applies.
    if (!key) return std::nullopt;
    if (should_block_pre_edit_verification_bash(prompt, *key, inspected_workspace, edited_workspace)) {
      return premature_verification_bash_result(*key);
    }
    if (seen_bash_commands.contains(*key)) return duplicate_bash_result(*key);
    return std::nullopt;
  }
  // The tool's kind needs no test here: note_success stores keys of inspecting tools only, so
  // another tool's key finds no match.
  if (!completed_read_calls.empty() &&
      completed_read_calls.contains(read_only_call_key(tool_name, arguments))) {
    return duplicate_read_only_call_result(tool_name);
  }
  return std::nullopt;
}

void ToolCallMemory::note_success(std::string_view tool_name, const nlohmann::json& arguments) {
  if (is_tool_of_kind(tool_name, protocol::ToolKind::Shell)) {
    std::optional<std::string> key = bash_command_key(arguments);
    if (!key) return;
    // A command that seems to change the workspace is not remembered and makes the earlier ones
    // runnable again: after A, then a changing B, both A and B may run once more.
    if (bash_likely_mutates_workspace(*key)) {
      seen_bash_commands.clear();
    } else {
      seen_bash_commands.insert(std::move(*key));
    }
  } else if (inspects_workspace(tool_name)) {
    inspected_workspace = true;
    completed_read_calls.insert(read_only_call_key(tool_name, arguments));
  } else if (is_tool_of_kind(tool_name, protocol::ToolKind::Write)) {
    // Reading a file again after an edit is legitimate, so its old key must go.
    seen_bash_commands.clear();
    completed_read_calls.clear();
    edited_workspace = true;
  }
}

// No key is stored, so a read done in a group does not by itself block the same read later.
void ToolCallMemory::note_group_read_success(std::string_view tool_name) {
  if (inspects_workspace(tool_name)) inspected_workspace = true;
}

}  // namespace kelvane::controller
