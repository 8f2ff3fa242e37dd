// The tools that start a child process: "bash" runs one command line
// through the configured shell after the command guards, "git_status" and
// "git_diff" run git in the workspace. Each turns the runner's outcome into
// a result that succeeds only on exit code 0 within the time limit.

#include "tools/shell/shell_tools.hpp"

#include <nlohmann/json.hpp>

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
nlohmann::json outcome_details(const CommandOutcome& outcome) {
  nlohmann::json details = nlohmann::json::object();
  details["stdout"] = outcome.stdout_text;
  details["stderr"] = outcome.stderr_text;
  details["exit_code"] = outcome.exit_code ? nlohmann::json(*outcome.exit_code) : nlohmann::json(nullptr);
  details["duration_ms"] = outcome.duration_ms;
  details["stdout_truncated"] = outcome.stdout_truncated;
  details["stderr_truncated"] = outcome.stderr_truncated;
  details["timed_out"] = outcome.timed_out;
  return details;
}

ToolRunResult outcome_result(std::string_view tool, const std::string& summary, const CommandOutcome& outcome,
                             nlohmann::json details) {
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
    nlohmann::json details = nlohmann::json::object();
    details["command"] = args.command;
    details["risk"] = enums::to_string(risk);
    details["reason"] = std::string(rejected_command_reason(args.command).value_or("blocked shell command"));
    return failure_result("bash", "blocked destructive command", std::move(details));
  }
  if (config.workspace_guard == config::WorkspaceGuard::Strict) {
    if (auto reason = workspace_escape_reason(root, args.command)) {
      nlohmann::json details = nlohmann::json::object();
      details["command"] = args.command;
      details["reason"] = std::move(*reason);
      return failure_result("bash", "blocked workspace escape", std::move(details));
    }
  }

  const CommandOutcome outcome =
      with_context([&] { return "run shell command '" + args.command + "'"; },
                   [&] { return run_shell_command(config, root, args.command, on_output, stop); });

  const std::string summary =
      args.description.value_or("shell command completed") + " (" + outcome.status + ")";
  nlohmann::json details = outcome_details(outcome);
  details["command"] = args.command;
  details["risk"] = enums::to_string(risk);
  details["stdout_original_bytes"] = outcome.stdout_original_bytes;
  details["stderr_original_bytes"] = outcome.stderr_original_bytes;
  details["stdout_lossy_utf8"] = outcome.stdout_lossy_utf8;
  details["stderr_lossy_utf8"] = outcome.stderr_lossy_utf8;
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
