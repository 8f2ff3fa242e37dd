/*
 * Builds the tool definitions sent to the model and keeps them for the life of the process. Small
 * helpers compose JSON Schema values, three group builders turn them into definitions, and one
 * static list gathers the lot. A request's two switches pick one of four cached lists, each made
 * by walking the protocol table, keeping the rows whose group is on and copying the schema of the
 * same name. The table and the schemas meet only by name: a schema without a row is never offered,
 * and an offered row without a schema panics.
 */
#include "tools/tool_definitions.hpp"

#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "error/panic.hpp"
#include "protocol/tool_table.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::tools {
namespace {

// Schema pieces. Objects are nlohmann's sorted maps, so every schema is
// written with its keys in ascending byte order whatever the order here.

Details string_schema() { return Details{{"type", "string"}}; }

// The floor of 1 is written each time, the ceiling only when given: integer_schema(50) yields
// maximum 50, minimum 1 and type integer. Both bounds are advice to the model. The argument
// records take any non-negative integer, so a 0 can still be read into one.
Details integer_schema(std::optional<int> maximum = std::nullopt) {
  Details s{{"type", "integer"}, {"minimum", 1}};
  if (maximum) s.set("maximum", *maximum);
  return s;
}

// The choices keep the order given, since only object keys are sorted: {"user", "memory"} becomes
// an "enum" array of user, then memory, beside type string.
Details string_enum_schema(std::initializer_list<const char*> values) {
  Details listed = Details::list();
  for (const char* v : values) listed.push_back(v);
  Details s = string_schema();
  s.set("enum", std::move(listed));
  return s;
}

// One item schema covers each element. No minimum length is set, so an empty array satisfies the
// schema even where the property itself is required.
Details array_schema(Details items) {
  Details s{{"type", "array"}};
  s.set("items", std::move(items));
  return s;
}

// A tool's parameters: its properties, and "required" only when it names
// something (arrays keep the order given).
Details object_schema(std::initializer_list<Detail> properties,
                      std::initializer_list<const char*> required = {}) {
  // Further properties are not forbidden here, which agrees with the argument records: their
  // reader skips undeclared keys.
  Details s{{"type", "object"}};
  s.set("properties", Details(properties));
  if (required.size() > 0) {
    Details names = Details::list();
    for (const char* name : required) names.push_back(name);
    s.set("required", std::move(names));
  }
  return s;
}

// Shared by apply_patch and by each element of apply_multi_patch, just as ApplyPatchArgs is both a
// record and the element type of ApplyMultiPatchArgs. A field changed here must change in that
// record too. expected_mtime_secs is spelled out by hand because integer_schema has no place for a
// description and would add a minimum.
Details apply_patch_schema() {
  return object_schema(
      {{"path", string_schema()},
       {"patch", string_schema()},
       {"expected_mtime_secs",
        Details{{"type", "integer"},
                {"description",
                 "The mtime_secs from a prior read_file. If the file has been modified since, "
                 "the patch will be rejected."}}}},
      {"path", "patch"});
}

// Properties left out of the required list are the std::optional fields of the matching argument
// record, as with start_line and end_line in ReadFileArgs. Making one of them mandatory means
// changing both places, since a schema alone enforces nothing.
void append_base_tools(std::vector<vesk_core::models::ChatToolDefinition>& out) {
  out.push_back(function_tool(
      "read_file",
      "Read a UTF-8 text file from the current workspace. Optionally request a 1-based line range.",
      object_schema(
          {{"path", string_schema()}, {"start_line", integer_schema()}, {"end_line", integer_schema()}},
          {"path"})));
  out.push_back(function_tool("list_files", "List files and directories rooted in the current workspace.",
                              object_schema({{"path", string_schema()}, {"limit", integer_schema()}})));
  out.push_back(function_tool(
      "search", "Search UTF-8 text files in the current workspace using a regex or literal substring.",
      object_schema({{"pattern", string_schema()}, {"path", string_schema()}, {"limit", integer_schema()}},
                    {"pattern"})));
  // No properties at all: the executor's row for this tool ignores the argument text, so whatever
  // the model sends is never parsed.
  out.push_back(
      function_tool("git_status", "Show the current git status for the workspace.", object_schema({})));
  out.push_back(function_tool("git_diff",
                              "Show the current git diff for the workspace or one file inside it.",
                              object_schema({{"path", string_schema()}})));
  // This tool, search_sessions and suggest_skill have a schema but no row in the executor's
  // kToolBodies. A call to one of them that reached the executor would come back as an unsupported
  // tool.
  out.push_back(
      function_tool("suggest_memory",
                    "Suggest a durable memory entry for the user to approve later. This only creates a "
                    "pending suggestion; it does not save memory directly.",
                    object_schema({{"target", string_enum_schema({"user", "memory"})},
                                   {"content", string_schema()},
                                   {"reason", string_schema()}},
                                  {"target", "content"})));
  // The one integer in these schemas with an upper bound, 50.
  out.push_back(function_tool(
      "search_sessions", "Search prior Kelvane session events with SQLite FTS to recover relevant context.",
      object_schema({{"query", string_schema()}, {"limit", integer_schema(50)}}, {"query"})));
  out.push_back(
      function_tool("suggest_skill",
                    "Suggest a reusable SKILL.md for the user to approve after a task. This only creates "
                    "a pending suggestion.",
                    object_schema({{"skill_id", string_schema()},
                                   {"title", string_schema()},
                                   {"content", string_schema()},
                                   {"reason", string_schema()}},
                                  {"skill_id", "title", "content"})));
}

// Being listed in this builder does not decide when a tool is offered; the group in its protocol
// table row does. Each name here also has a body in the executor's kToolBodies. The reserved 7
// equals the number of entries, and a stale number would cost only a reallocation.
std::vector<vesk_core::models::ChatToolDefinition> write_tools() {
  std::vector<vesk_core::models::ChatToolDefinition> out;
  out.reserve(7);
  out.push_back(function_tool(
      "write_file",
      "Atomically write a full UTF-8 file in the current workspace. Prefer apply_patch for "
      "edits to existing files.",
      object_schema({{"path", string_schema()}, {"content", string_schema()}}, {"path", "content"})));
  out.push_back(
      function_tool("apply_patch",
                    "Apply a unified diff patch to a single existing file in the current workspace. "
                    "Supply 'path' and either a full unified diff or hunk lines starting with @@.",
                    apply_patch_schema()));
  out.push_back(function_tool(
      "apply_multi_patch", "Apply unified diff patches to multiple existing files in the current workspace.",
      object_schema({{"patches", array_schema(apply_patch_schema())}}, {"patches"})));
  out.push_back(function_tool(
      "delete_file", "Delete a single file inside the current workspace. This refuses to delete directories.",
      object_schema({{"path", string_schema()}}, {"path"})));
  out.push_back(
      function_tool("rename_file", "Rename or move a single file inside the current workspace.",
                    object_schema({{"from", string_schema()}, {"to", string_schema()}}, {"from", "to"})));
  out.push_back(function_tool("create_dir", "Create a directory inside the current workspace.",
                              object_schema({{"path", string_schema()}}, {"path"})));
  // The blocking announced in this text happens in the bash body, which classifies the command and
  // fails the call before a child is started. The optional description becomes the start of the
  // result's summary, followed by the outcome's status in parentheses.
  out.push_back(function_tool(
      "bash",
      "Run a non-interactive shell command in the current workspace. The shell already starts in the "
      "workspace "
      "root, so prefer relative paths and do not cd outside it. Use bash for build, test, verification, and "
      "project scaffolding; prefer write_file/apply_patch for source edits. Avoid destructive commands; they "
      "will "
      "be blocked.",
      object_schema({{"command", string_schema()}, {"description", string_schema()}}, {"command"})));
  return out;
}

// None of these names has a body in the executor's kToolBodies, so they have to be handled before
// a call gets there.
std::vector<vesk_core::models::ChatToolDefinition> reasoning_tools() {
  std::vector<vesk_core::models::ChatToolDefinition> out;
  out.reserve(3);
  // Only "kind" is required, so the schema cannot tell the model which of the other properties
  // belong to which kind. A call with a kind and nothing else satisfies it.
  out.push_back(function_tool(
      "create_context_handle",
      "Create a typed context handle from repo state, search results, git diff, command output, or session "
      "history.",
      object_schema({{"kind", string_enum_schema({"file", "file_span", "file_set", "search_results",
                                                  "git_diff", "command_output", "session_summary"})},
                     {"path", string_schema()},
                     {"paths", array_schema(string_schema())},
                     {"start_line", integer_schema()},
                     {"end_line", integer_schema()},
                     {"pattern", string_schema()},
                     {"limit", integer_schema()},
                     {"command", string_schema()},
                     {"description", string_schema()},
                     {"path_prefix", string_schema()},
                     {"max_events", integer_schema()},
                     {"parent_handle_ids", array_schema(string_schema())}},
                    {"kind"})));
  out.push_back(function_tool("list_context_handles",
                              "List existing typed context handles for this session without inlining their "
                              "payloads.",
                              object_schema({})));
  out.push_back(function_tool("recursive_call",
                              "Run a recursive child model call over selected context handles to analyze or "
                              "execute a narrowed subtask.",
                              object_schema({{"query", string_schema()},
                                             {"context_handle_ids", array_schema(string_schema())},
                                             {"mode", string_enum_schema({"analysis", "execute"})},
                                             {"expected_output", string_schema()}},
                                            {"query", "context_handle_ids", "mode"})));
  return out;
}

}  // namespace

// Stands outside the unnamed namespace because the header offers it to other code, and the
// builders above reach it through that declaration. Name and description are copied into the
// definition, so the views need to live only for the call.
vesk_core::models::ChatToolDefinition function_tool(std::string_view name, std::string_view description,
                                                    Details parameters) {
  vesk_core::models::ChatToolDefinition tool;
  tool.type = vesk_core::models::ChatToolType::Function;
  tool.function.name = std::string(name);
  tool.function.description = std::string(description);
  tool.function.parameters = std::move(parameters).take_data();
  return tool;
}

namespace {

// Every tool's schema, in no particular order: the tool table decides which
// are offered and in what order.
const std::vector<vesk_core::models::ChatToolDefinition>& every_schema() {
  // Built on first use and never changed afterwards, so the references schema_of hands out stay
  // valid. Initialization of a local static is thread-safe, so concurrent first requests build it
  // once.
  static const std::vector<vesk_core::models::ChatToolDefinition> all = [] {
    std::vector<vesk_core::models::ChatToolDefinition> out;
    append_base_tools(out);
    for (auto* group : {&write_tools, &reasoning_tools}) {
      // The group needs a named local: a second group() call for the end iterator would return a
      // different vector, and the range would be invalid.
      std::vector<vesk_core::models::ChatToolDefinition> more = group();
      out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return out;
  }();
  return all;
}

// Linear search by exact name; with duplicate names the first would win. A miss panics because it
// means the table and the schemas disagree, which no input from the model can cause.
const vesk_core::models::ChatToolDefinition& schema_of(std::string_view name) {
  for (const auto& tool : every_schema()) {
    if (tool.function.name == name) return tool;
  }
  panic("no schema for the tool " + std::string(name));
}

// Walks the table rather than the schemas, so the result has the table's order. The reserved size
// is an upper bound, reached only when no row is filtered out.
std::vector<vesk_core::models::ChatToolDefinition> build_tool_definitions(bool reasoning_enabled,
                                                                          bool writes_enabled) {
  std::vector<vesk_core::models::ChatToolDefinition> tools;
  tools.reserve(protocol::kToolTable.size());
  for (const protocol::ToolSpec& tool : protocol::kToolTable) {
    // The switches act independently. With reasoning on and writes off, a Write row fails all
    // three tests and is skipped, while Base and Reasoning rows pass.
    const bool offered = tool.group == protocol::ToolGroup::Base ||
                         (tool.group == protocol::ToolGroup::Write && writes_enabled) ||
                         (tool.group == protocol::ToolGroup::Reasoning && reasoning_enabled);
    // Copies the definition, since schema_of returns a const reference into the shared list. The
    // cached lists therefore own their entries.
    if (offered) tools.push_back(schema_of(tool.name));
  }
  return tools;
}

}  // namespace

// The returned reference stays valid until static destruction at exit, so callers may keep it.
// Both parameters are bool, reasoning first, and the compiler will not notice if they are swapped.
const std::vector<vesk_core::models::ChatToolDefinition>& tool_definitions(bool reasoning_enabled,
                                                                           bool writes_enabled) {
  // Every model request offers one of these four lists; each is built the
  // first time it is asked for.
  if (reasoning_enabled) {
    // Each static sits in its own branch, so a combination that is never requested is never built.
    // If a build throws, its static stays uninitialized and the next call tries again.
    if (writes_enabled) {
      static const auto all = build_tool_definitions(true, true);
      return all;
    }
    static const auto reasoning = build_tool_definitions(true, false);
    return reasoning;
  }
  if (writes_enabled) {
    static const auto writes = build_tool_definitions(false, true);
    return writes;
  }
  static const auto base = build_tool_definitions(false, false);
  return base;
}

}  // namespace kelvane::tools
