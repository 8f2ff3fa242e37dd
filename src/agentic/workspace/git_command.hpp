#pragma once
// Running git for the agentic workstreams: always "git -C <dir> ...", started
// directly (no shell) through the process runner, with standard input from
// /dev/null, terminal prompts switched off and this program's secrets out
// of its environment. A git that wanted a password, a passphrase or an
// editor would otherwise wait on the user's keyboard (or forever, under the
// daemon); with no terminal to ask it fails instead. No time limit applies:
// only the stop token ends a run early.
//
// Thread-safety: every call owns its child.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "process/process.hpp"

namespace kelvane::agentic {

/// The command "git -C `dir` `args`..." as every agentic git run starts it.
process::Command git_command(const std::filesystem::path& dir, std::vector<std::string> args);

/// Runs "git -C `dir` `args`..." to its end. A non-zero exit is a result;
/// throws the runner's errors (git missing, a NUL in an argument).
process::Result run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                        std::stop_token stop = {});

/// `run_git` for a look that a missing git simply answers "no": nothing
/// when git could not be run at all (its cause logged at debug level).
std::optional<process::Result> run_git_if_started(const std::filesystem::path& dir,
                                                  std::vector<std::string> args, std::stop_token stop = {});

}  // namespace kelvane::agentic
