#include "controller/tool_calls/context_handle_tools.hpp"

#include <nlohmann/json.hpp>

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

/// An optional argument as the tool reads it: null when absent.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

const std::string& required(const std::optional<std::string>& value, std::string_view message) {
  if (!value) throw refused_tool_call(std::string(message));
  return *value;
}

/// Refuses a "file" or "file_span" handle whose reading failed, with the
/// reading's own error beneath.
void require_readable_source(const tools::ToolRunResult& read, ContextHandleKind kind,
                             const std::string& path) {
  if (read.ok) return;
  std::string cause = read.summary;
  if (const std::optional<nlohmann::json> details = parse_tool_details(read.content)) {
    if (const auto error = details->find("error"); error != details->end() && error->is_string()) {
      cause = error->get<std::string>();
    }
  }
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
  std::vector<std::string> parent_handle_ids = args.parent_handle_ids.value_or(std::vector<std::string>{});

  const auto run_tool = [&](std::string_view tool_name, const nlohmann::json& tool_arguments) {
    tools::ToolRunResult result =
        tools.execute(run.workspace, tool_call(tool_name, tool_arguments), run.stop);
    throw_if_turn_cancelled(run);
    return result;
  };
  const auto details_of = [](const tools::ToolRunResult& result) {
    return parse_tool_details(result.content).value_or(nlohmann::json::object());
  };
  const auto details_of_tool = [&](std::string_view tool_name, const nlohmann::json& tool_arguments) {
    return details_of(run_tool(tool_name, tool_arguments));
  };

  context::NewContextHandle handle;
  handle.kind = args.kind;
  switch (args.kind) {
    case ContextHandleKind::File: {
      const std::string& path = required(args.path, "file handles require 'path'");
      handle.source_path = path;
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
          "read_file",
          {{"path", path}, {"start_line", or_null(args.start_line)}, {"end_line", or_null(args.end_line)}});
      require_readable_source(read, args.kind, path);
      handle.payload = details_of(read);
      const std::uint64_t first = args.start_line.value_or(1);
      handle.label = path + ":" + std::to_string(first) + "-" + std::to_string(args.end_line.value_or(first));
      break;
    }
    case ContextHandleKind::FileSet: {
      std::vector<std::string> paths;
      if (args.paths && !args.paths->empty()) {
        paths = *args.paths;
      } else {
        const nlohmann::json details = details_of_tool(
            "list_files", {{"path", args.path_prefix.value_or(".")}, {"limit", or_null(args.limit)}});
        if (const auto entries = details.find("entries"); entries != details.end() && entries->is_array()) {
          for (const auto& entry : *entries) {
            if (entry.is_string()) paths.push_back(entry.get<std::string>());
          }
        }
      }
      handle.label = std::to_string(paths.size()) + " paths";
      handle.payload = {{"count", paths.size()}, {"paths", std::move(paths)}};
      break;
    }
    case ContextHandleKind::SearchResults: {
      const std::string& pattern = required(args.pattern, "search_results handles require 'pattern'");
      handle.payload = details_of_tool(
          "search", {{"pattern", pattern}, {"path", or_null(args.path)}, {"limit", or_null(args.limit)}});
      handle.label = "search " + pattern;
      break;
    }
    case ContextHandleKind::GitDiff:
      handle.payload = details_of_tool("git_diff", {{"path", or_null(args.path)}});
      handle.label = args.path.value_or("git diff");
      break;
    case ContextHandleKind::CommandOutput: {
      if (scope.mode == session::RecursiveCallMode::Analysis) {
        throw refused_tool_call("command_output handles are only available to execute scopes");
      }
      const std::string& command = required(args.command, "command_output handles require 'command'");
      handle.payload =
          details_of_tool("bash", {{"command", command}, {"description", or_null(args.description)}});
      handle.label = args.description.value_or(command);
      break;
    }
    case ContextHandleKind::SessionSummary:
      handle.payload = {
          {"summary", summarize_session_events(events, static_cast<std::size_t>(args.max_events.value_or(
                                                           kDefaultSummaryEvents)))}};
      handle.label = "session summary";
      break;
  }
  handle.parent_handle_ids = parent_handle_ids;
  handle.parent_recursive_call_id = scope.trace.recursive_call_id;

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
  nlohmann::json listed = nlohmann::json::array();
  std::uint64_t total_bytes = 0;
  for (const auto& metadata : handles) {
    listed.push_back(json::to_nlohmann(json::parse(json::write_record(metadata))));
    total_bytes += metadata.byte_size;
  }
  return structured_success("list_context_handles",
                            "listed " + std::to_string(handles.size()) + " context handles",
                            {{"handles", std::move(listed)}, {"total_bytes", total_bytes}});
}

tools::ToolRunResult created_context_handle_result(const context::ContextHandleMetadata& metadata) {
  const std::string kind(enums::to_string(metadata.kind));
  return structured_success("create_context_handle", "created " + metadata.id + " " + kind,
                            {{"handle_id", metadata.id},
                             {"kind", kind},
                             {"byte_size", metadata.byte_size},
                             {"label", metadata.label},
                             {"parent_handle_ids", metadata.parent_handle_ids},
                             {"parent_recursive_call_id", or_null(metadata.parent_recursive_call_id)}});
}

}  // namespace kelvane::controller
