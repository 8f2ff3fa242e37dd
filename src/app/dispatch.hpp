#pragma once
// Hands a parsed command line to exactly one handler: one of the 25
// subcommands, or the interactive driver when none is given.

#include "cli/commands.hpp"
#include "config/app_paths.hpp"

namespace kelvane::app {

/// Runs the handler of `cli`'s subcommand and returns the process's exit
/// status. A handler's error propagates unchanged.
int dispatch(const cli::Cli& cli, const config::AppPaths& paths);

}  // namespace kelvane::app
