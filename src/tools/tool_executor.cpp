/*
 * Runs one tool call from the model and turns its outcome, including ordinary errors, into a
 * result. Both public entry points lead to execute_inner, which looks the name up in the protocol
 * table and then in the local table of bodies. The protocol table's row decides whether the body
 * runs on the blocking pool under a deadline or directly on the calling thread. Errors thrown on
 * the way are caught in one place and reported as a failed result.
 */
#include "tools/tool_executor.hpp"

#include <array>
#include <utility>

#include "error/error.hpp"
#include "protocol/tool_table.hpp"
#include "time/saturating.hpp"
#include "tools/blocking_tool_run.hpp"
#include "tools/file/file_tools.hpp"
#include "tools/patch/patch_tools.hpp"
#include "tools/search/search_tools.hpp"
#include "tools/shell/shell_tools.hpp"
#include "tools/workspace_paths.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::tools {
namespace {

using protocol::ToolRuns;

/// The body of one tool: every family's signature brought to one shape.
using ToolBody = ToolRunResult (*)(const config::RuntimeConfig& config, const std::filesystem::path& root,
                                   std::string_view arguments, const OutputHandler& on_output,
                                   std::stop_token stop);

// Pairs a tool name with a lambda that adapts its function. The lambdas capture nothing, which is
// what lets them convert to the plain function pointer. Only the bash row forwards the output
// handler, and the delete_file, rename_file and create_dir rows drop the stop token, so a stop
// request does not reach those bodies. The array size of 12 must grow with a new row, or the code
// will not compile.
struct ToolBodyRow {
  std::string_view name;
  ToolBody body;
};

// Where the tool executor finds each body of a tool the tool table gives to
// it; where and how it runs it comes from the table.
constexpr std::array<ToolBodyRow, 12> kToolBodies{{
    {"read_file", [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
                     const OutputHandler&, std::stop_token stop) { return read_file(c, root, a, stop); }},
    {"list_files", [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
                      const OutputHandler&, std::stop_token stop) { return list_files(c, root, a, stop); }},
    {"search", [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
                  const OutputHandler&, std::stop_token stop) { return search(c, root, a, stop); }},
    {"git_status",
     [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view,
        const OutputHandler&, std::stop_token stop) { return git_status(c, root, std::move(stop)); }},
    {"git_diff",
     [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
        const OutputHandler&, std::stop_token stop) { return git_diff(c, root, a, std::move(stop)); }},
    {"write_file", [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
                      const OutputHandler&, std::stop_token stop) { return write_file(c, root, a, stop); }},
    {"apply_patch", [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
                       const OutputHandler&, std::stop_token stop) { return apply_patch(c, root, a, stop); }},
    {"apply_multi_patch",
     [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
        const OutputHandler&, std::stop_token stop) { return apply_multi_patch(c, root, a, stop); }},
    {"delete_file", [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
                       const OutputHandler&, std::stop_token) { return delete_file(c, root, a); }},
    {"rename_file", [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
                       const OutputHandler&, std::stop_token) { return rename_file(c, root, a); }},
    {"create_dir", [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
                      const OutputHandler&, std::stop_token) { return create_dir(c, root, a); }},
    {"bash", [](const config::RuntimeConfig& c, const std::filesystem::path& root, std::string_view a,
                const OutputHandler& on_output,
                std::stop_token stop) { return bash(c, root, a, on_output, std::move(stop)); }},
}};

// Returns null for an unknown name instead of panicking as schema_of does, because the caller
// answers that case with a failed result.
ToolBody tool_body(std::string_view name) {
  for (const ToolBodyRow& row : kToolBodies) {
    if (row.name == name) return row.body;
  }
  return nullptr;
}

}  // namespace

ToolRunResult execution_failure(std::string_view tool_name, const Error& error) {
  Details details{{"error", error.what()}};
  // Causes are shown only for operating system errors that have some. Other errors report their
  // top message alone, which keeps a JSON reader's fault below "parse ... arguments" out of the
  // model's view.
  if (error.find<OsErrorMarker>() != nullptr && error.chain().size() > 1) {
    std::string cause;
    // Joins the causes in order: "open x" and "permission denied" become "open x: permission
    // denied".
    for (const std::string& message : error.causes()) {
      if (!cause.empty()) cause += ": ";
      cause += message;
    }
    details.set("cause", cause);
  }
  return failure_result(tool_name, "tool execution failed", std::move(details));
}

// The empty handler means nothing is streamed; the caller sees output only in the finished result.
ToolRunResult ToolExecutor::execute(const std::filesystem::path& root,
                                    const vesk_core::models::ChatToolCall& call, std::stop_token stop) const {
  return execute_with_output_handler(root, call, OutputHandler{}, std::move(stop));
}

ToolRunResult ToolExecutor::execute_with_output_handler(const std::filesystem::path& root,
                                                        const vesk_core::models::ChatToolCall& call,
                                                        const OutputHandler& on_output,
                                                        std::stop_token stop) const {
  // Tool bodies report bad arguments, failed starts and cancellation by throwing, so this is where
  // those become results. The conversion has to happen inside the handler, while the exception is
  // still current.
  try {
    return execute_inner(root, call, on_output, std::move(stop));
  } catch (...) {
    // An internal fault (Panic) is not a tool failure and goes on up.
    return execution_failure(call.function.name, current_exception_as_error());
  }
}

ToolRunResult ToolExecutor::execute_inner(const std::filesystem::path& root,
                                          const vesk_core::models::ChatToolCall& call,
                                          const OutputHandler& on_output, std::stop_token stop) const {
  // Derived from the command time limit, but used only for bodies run on the pool.
  const std::uint64_t file_limit_secs = file_tool_time_limit_secs(config_.command_timeout_secs);
  const std::string& name = call.function.name;
  const std::string& arguments = call.function.arguments;

  const protocol::ToolSpec* tool = protocol::find_tool(name);
  // An unknown name, a row the controller runs itself and a row without a body all give null here,
  // and all end in the unsupported result below. A non-null body therefore implies a non-null
  // tool, which the next test relies on.
  const ToolBody body = tool != nullptr && tool->runs != ToolRuns::Controller ? tool_body(name) : nullptr;
  if (body != nullptr && tool->runs == ToolRuns::BlockingPool) {
    // The body sees the stop too: a stopped call's body ends soon instead
    // of holding its thread (and the process's exit) to the end of its work.
    auto run = [config = config_, body, root = root, arguments = arguments, stop] {
      // The closure owns copies of the configuration, root and arguments, so it stays valid even
      // if it outlives this call. The caller's handler is held only by reference and is not
      // captured; pooled tools stream nothing.
      return body(config, root, arguments, OutputHandler{}, stop);
    };
    // The limit goes in twice, once as the deadline and once as a plain number of seconds.
    return run_on_blocking_pool(name, std::move(run),
                                task::Deadline::after(time::saturating_seconds(file_limit_secs)),
                                file_limit_secs, std::move(stop));
  }
  // Runs on the calling thread with the caller's handler. No deadline is set here; the shell and
  // git tools get the command time limit from their runner.
  if (body != nullptr) return body(config_, root, arguments, on_output, std::move(stop));
  // Returned rather than thrown, so its summary is "unsupported tool" and not "tool execution
  // failed".
  return failure_result(name, "unsupported tool", Details{{"error", "unsupported tool '" + name + "'"}});
}

// Builds the answer for a refused call without looking up or running a body. The arguments are
// kept whole in the details, so the result shows what was refused.
ToolRunResult ToolExecutor::denied(std::string_view tool_name, const nlohmann::json& arguments) {
  Details details;
  details.set("arguments", arguments);
  details.set("reason", "tool execution denied by user in guarded mode");
  return failure_result(tool_name, "tool execution denied by user", std::move(details));
}

}  // namespace kelvane::tools
