// The tools that start a child process: "bash" runs one command line
// through the configured shell after the command guards, "git_status" and
// "git_diff" run git in the workspace. Each turns the runner's outcome into
// a result that succeeds only on exit code 0 within the time limit.

#include "tools/shell/shell_tools.hpp"

#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "enums/enum_names.hpp"
#include "error/error.hpp"
#include "text/unicode.hpp"
#include "tools/shell/command_guards.hpp"
#include "tools/shell/command_outcome.hpp"
#include "tools/tool_args.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

/// The details every process tool reports.
Details outcome_details(const CommandOutcome& outcome) {
  Details details;
  details.set("stdout", outcome.stdout_text);
  details.set("stderr", outcome.stderr_text);
  details.set("exit_code", outcome.exit_code ? DetailValue(*outcome.exit_code) : DetailValue(nullptr));
  details.set("duration_ms", outcome.duration_ms);
  details.set("stdout_truncated", outcome.stdout_truncated);
  details.set("stderr_truncated", outcome.stderr_truncated);
  details.set("timed_out", outcome.timed_out);
  return details;
}

ToolRunResult outcome_result(std::string_view tool, const std::string& summary, const CommandOutcome& outcome,
                             Details details) {
  if (outcome.exit_code == 0 && !outcome.timed_out) return success_result(tool, summary, std::move(details));
  return failure_result(tool, summary, std::move(details));
}

/// git's arguments start by naming the workspace, as text. The file
/// system monitor is off: it is a command that the repository's own
/// configuration names, which nobody approved.
std::vector<std::string> git_in(const std::filesystem::path& root, std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"-C", text::utf8_lossy(root.native()), "-c", "core.fsmonitor=false"};
  args.insert(args.end(), rest);
  return args;
}

}  // namespace

ToolRunResult bash(const config::RuntimeConfig& config, const std::filesystem::path& root,
                   std::string_view arguments, const OutputHandler& on_output, std::stop_token stop) {
  const auto args = read_tool_args<BashArgs>("bash", arguments);
  const ShellCommandClass risk = classify_shell_command(args.command);
  if (risk == ShellCommandClass::Blocked) {
    Details details;
    details.set("command", args.command);
    details.set("risk", enums::to_string(risk));
    details.set("reason",
                std::string(rejected_command_reason(args.command).value_or("blocked shell command")));
    return failure_result("bash", "blocked destructive command", std::move(details));
  }
  if (config.workspace_guard == config::WorkspaceGuard::Strict) {
    if (auto reason = workspace_escape_reason(root, args.command)) {
      Details details;
      details.set("command", args.command);
      details.set("reason", *reason);
      return failure_result("bash", "blocked workspace escape", std::move(details));
    }
  }

  const CommandOutcome outcome =
      with_context([&] { return "run shell command '" + args.command + "'"; },
                   [&] { return run_shell_command(config, root, args.command, on_output, stop); });

  const std::string summary =
      args.description.value_or("shell command completed") + " (" + outcome.status + ")";
  Details details = outcome_details(outcome);
  details.set("command", args.command);
  details.set("risk", enums::to_string(risk));
  details.set("stdout_original_bytes", outcome.stdout_original_bytes);
  details.set("stderr_original_bytes", outcome.stderr_original_bytes);
  details.set("stdout_lossy_utf8", outcome.stdout_lossy_utf8);
  details.set("stderr_lossy_utf8", outcome.stderr_lossy_utf8);
  return outcome_result("bash", summary, outcome, std::move(details));
}

ToolRunResult git_status(const config::RuntimeConfig& config, const std::filesystem::path& root,
                         std::stop_token stop) {
  const CommandOutcome outcome =
      run_direct_command(config, root, "git", git_in(root, {"status", "--short"}), {}, stop);
  return outcome_result("git_status", "git status (" + outcome.status + ")", outcome,
                        outcome_details(outcome));
}

ToolRunResult git_diff(const config::RuntimeConfig& config, const std::filesystem::path& root,
                       std::string_view arguments, std::stop_token stop) {
  const auto args = read_tool_args<GitDiffArgs>("git_diff", arguments);
  // Nor are external diff programs and text conversion filters run.
  std::vector<std::string> git_args =
      git_in(root, {"diff", "--no-ext-diff", "--no-textconv", "--stat", "--patch"});
  if (args.path) {
    git_args.push_back("--");
    git_args.push_back(
        text::utf8_lossy(resolve_workspace_path(config.workspace_guard, root, *args.path).native()));
  }
  const CommandOutcome outcome = run_direct_command(config, root, "git", git_args, {}, stop);
  return outcome_result("git_diff", "git diff (" + outcome.status + ")", outcome, outcome_details(outcome));
}

}  // namespace kelvane::tools
