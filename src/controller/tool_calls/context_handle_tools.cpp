/*
 * Makes context handles and words the results the model reads about them. `create_context_handle`
 * parses the arguments, fills a `NewContextHandle` in one switch on the kind, then stores it and
 * appends the session event. Its tool runs go through one local helper that also checks for
 * cancellation. `created_context_handle_result` turns metadata into a tool result, while
 * `list_context_handles` reads the store directly.
 */
#include "controller/tool_calls/context_handle_tools.hpp"

#include <string>
#include <utility>
#include <vector>

#include "context/context_handle.hpp"
#include "context/context_handle_record.hpp"
#include "context/context_store.hpp"
#include "controller/session_summary.hpp"
#include "controller/tool_calls/structured_result.hpp"
#include "controller/tool_calls/tool_arguments.hpp"
#include "controller/tool_calls/tool_call_plan.hpp"
#include "enums/enum_names.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "time/timestamp.hpp"
#include "tools/tool_executor.hpp"

namespace kelvane::controller {
namespace {

using context::ContextHandleKind;

constexpr std::uint64_t kDefaultSummaryEvents = 16;

// Returns a reference into the parsed arguments, so it holds only while they live; `args` lasts
// for the whole of `create_context_handle`. Absence alone is refused: an empty string passes.
const std::string& required(const std::optional<std::string>& value, std::string_view message) {
  if (!value) throw refused_tool_call(std::string(message));
  return *value;
}

/// Refuses a "file" or "file_span" handle whose reading failed, with the
/// reading's own error beneath.
void require_readable_source(const tools::ToolRunResult& read, ContextHandleKind kind,
                             const std::string& path) {
  if (read.ok) return;
  // The tool's summary is the fallback: an "error" string in the details replaces it when there is
  // one.
  std::string cause = read.summary;
  const json::Data details = tool_details_or_empty(read.content);
  if (const std::string* error = json::string_member(*details, "error")) cause = *error;
  Error refusal(std::move(cause));
  refusal.context(std::string(enums::to_string(kind)) + " handle source '" + path + "' could not be read");
  refusal.add_marker(RefusedToolCall{});
  throw refusal;
}

}  // namespace

context::ContextHandleMetadata create_context_handle(const tools::ToolExecutor& tools,
                                                     const ScopeConfig& scope, RunContext& run,
                                                     const std::vector<session::SessionEvent>& events,
                                                     const nlohmann::json& arguments) {
  const auto args = parse_tool_arguments_as<CreateContextHandleArgs>(arguments);
  // A separate copy, as the ids are needed twice: copied into the handle, then moved into the
  // event.
  std::vector<std::string> parent_handle_ids = args.parent_handle_ids.value_or(std::vector<std::string>{});

  // An optional argument goes to the tool as null when absent.
  const auto run_tool = [&](std::string_view tool_name, const tools::Details& tool_arguments) {
    tools::ToolRunResult result =
        tools.execute(run.workspace, tool_call(tool_name, tool_arguments), run.stop);
    // Checked after the tool returns, so that what a cancelled run left behind does not become a
    // handle.
    throw_if_turn_cancelled(run);
    return result;
  };
  const auto details_of = [](const tools::ToolRunResult& result) {
    return tool_details_or_empty(result.content);
  };
  // `ok` is dropped here, so a failed tool's details still become the payload. That is why the
  // file kinds call `run_tool` themselves and check the result.
  const auto details_of_tool = [&](std::string_view tool_name, const tools::Details& tool_arguments) {
    return details_of(run_tool(tool_name, tool_arguments));
  };

  context::NewContextHandle handle;
  handle.kind = args.kind;
  switch (args.kind) {
    case ContextHandleKind::File: {
      const std::string& path = required(args.path, "file handles require 'path'");
      handle.source_path = path;
      // The time is taken before the read. If the file changes in between, the handle carries a
      // time older than its content; the other order could pair old content with a newer time and
      // hide the change.
      handle.source_modified_at = context::source_modified_time(run.workspace, path);
      const tools::ToolRunResult read = run_tool("read_file", {{"path", path}});
      require_readable_source(read, args.kind, path);
      handle.payload = details_of(read);
      handle.label = path;
      break;
    }
    case ContextHandleKind::FileSpan: {
      const std::string& path = required(args.path, "file_span handles require 'path'");
      handle.source_path = path;
      handle.source_modified_at = context::source_modified_time(run.workspace, path);
      const tools::ToolRunResult read = run_tool(
          "read_file", {{"path", path}, {"start_line", args.start_line}, {"end_line", args.end_line}});
      require_readable_source(read, args.kind, path);
      handle.payload = details_of(read);
      // The label is worked out from the arguments, not from the lines returned: 10 and 20 give
      // "path:10-20", an end of 20 alone gives "path:1-20", and a missing end repeats the first
      // line.
      const std::uint64_t first = args.start_line.value_or(1);
      handle.label = path + ":" + std::to_string(first) + "-" + std::to_string(args.end_line.value_or(first));
      break;
    }
    case ContextHandleKind::FileSet: {
      std::vector<std::string> paths;
      // An empty list counts as absent, so "list_files" supplies the paths; a list with entries is
      // taken as it stands and runs no tool.
      if (args.paths && !args.paths->empty()) {
        paths = *args.paths;
      } else {
        const json::Data details =
            details_of_tool("list_files", {{"path", args.path_prefix.value_or(".")}, {"limit", args.limit}});
        // Details without "entries" leave `paths` empty, and the handle is then stored as "0
        // paths" with a count of 0.
        if (const nlohmann::json* entries = json::find_member(*details, "entries")) {
          paths = json::string_elements(*entries);
        }
      }
      handle.label = std::to_string(paths.size()) + " paths";
      handle.payload = tools::Details{{"count", paths.size()}, {"paths", paths}}.take_data();
      break;
    }
    case ContextHandleKind::SearchResults: {
      const std::string& pattern = required(args.pattern, "search_results handles require 'pattern'");
      handle.payload =
          details_of_tool("search", {{"pattern", pattern}, {"path", args.path}, {"limit", args.limit}});
      handle.label = "search " + pattern;
      break;
    }
    case ContextHandleKind::GitDiff:
      handle.payload = details_of_tool("git_diff", {{"path", args.path}});
      handle.label = args.path.value_or("git diff");
      break;
    case ContextHandleKind::CommandOutput: {
      // Tested before the command is looked at or run, so an analysis scope cannot reach "bash"
      // through this kind.
      if (scope.mode == session::RecursiveCallMode::Analysis) {
        throw refused_tool_call("command_output handles are only available to execute scopes");
      }
      const std::string& command = required(args.command, "command_output handles require 'command'");
      handle.payload = details_of_tool("bash", {{"command", command}, {"description", args.description}});
      handle.label = args.description.value_or(command);
      break;
    }
    case ContextHandleKind::SessionSummary:
      // No tool runs here: the text comes from the events passed in, the newest 16 unless the
      // arguments set a number.
      handle.payload =
          tools::Details{
              {"summary", summarize_session_events(events, static_cast<std::size_t>(args.max_events.value_or(
                                                               kDefaultSummaryEvents)))}}
              .take_data();
      handle.label = "session summary";
      break;
  }
  handle.parent_handle_ids = parent_handle_ids;
  handle.parent_recursive_call_id = scope.trace.recursive_call_id;

  // Storing comes first: the event needs the id and size from the metadata, and if the store
  // throws, no event names a handle that was not saved.
  context::ContextHandleMetadata metadata = run.contexts.create_handle(std::move(handle));
  run.session.append_event(
      session::SessionEvent::ContextHandleCreated{
          time::now_utc(), metadata.id, std::string(enums::to_string(metadata.kind)), metadata.byte_size,
          std::move(parent_handle_ids), metadata.parent_recursive_call_id, scope.trace},
      run.stop);
  return metadata;
}

tools::ToolRunResult list_context_handles(const context::ContextStore& contexts) {
  const std::vector<context::ContextHandleMetadata> handles = contexts.list_handles();
  tools::Details listed = tools::Details::list();
  std::uint64_t total_bytes = 0;
  for (const auto& metadata : handles) {
    // The record is written as JSON text and parsed back, so the model sees the same fields that
    // `write_record` gives.
    listed.push_back(tools::Details(json::parse(json::write_record(metadata))));
    // Sizes of 100 and 250 give a total of 350; an empty store gives 0.
    total_bytes += metadata.byte_size;
  }
  return structured_success("list_context_handles",
                            "listed " + std::to_string(handles.size()) + " context handles",
                            tools::Details{{"handles", std::move(listed)}, {"total_bytes", total_bytes}});
}

tools::ToolRunResult created_context_handle_result(const context::ContextHandleMetadata& metadata) {
  const std::string kind(enums::to_string(metadata.kind));
  return structured_success("create_context_handle", "created " + metadata.id + " " + kind,
                            tools::Details{{"handle_id", metadata.id},
                                           {"kind", kind},
                                           {"byte_size", metadata.byte_size},
                                           {"label", metadata.label},
                                           {"parent_handle_ids", metadata.parent_handle_ids},
                                           {"parent_recursive_call_id", metadata.parent_recursive_call_id}});
}

}  // namespace kelvane::controller
