/*
 * Builds and runs git commands for a given directory. The three functions are layered: one
 * prepares the command, one runs it, and one turns a failure to run into an empty result.
 */
#include "agentic/workspace/git_command.hpp"

#include <utility>

#include "config/secret_variables.hpp"
#include "log/best_effort.hpp"

namespace kelvane::agentic {

process::Command git_command(const std::filesystem::path& dir, std::vector<std::string> args) {
  process::Command command;
  command.program = "git";
  // Two extra places, for "-C" and the directory.
  command.args.reserve(args.size() + 2);
  command.args.emplace_back("-C");
  command.args.push_back(dir.string());
  for (auto& arg : args) command.args.push_back(std::move(arg));
  command.env_set.emplace_back("GIT_TERMINAL_PROMPT", "0");
  command.env_remove = config::secret_variable_names();
  return command;
}

process::Result run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                        std::stop_token stop) {
  return process::run(git_command(dir, std::move(args)), {}, std::move(stop));
}

std::optional<process::Result> run_git_if_started(const std::filesystem::path& dir,
                                                  std::vector<std::string> args, std::stop_token stop) {
  try {
    return run_git(dir, std::move(args), std::move(stop));
  } catch (...) {
    // Only exceptions end up here. A git that ran and exited with an error is still returned as a
    // result.
    log::best_effort_failed("kelvane::agentic", "run git");
    return std::nullopt;
  }
}

}  // namespace kelvane::agentic
