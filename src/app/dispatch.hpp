#pragma once
// Hands a parsed command line to exactly one handler: one of the 25
// subcommands, or the interactive driver when none is given.

#include <string>

#include "cli/commands.hpp"
#include "config/app_paths.hpp"
#include "error/error.hpp"

namespace kelvane::app {

/// Runs the handler of `cli`'s subcommand and returns the process's exit
/// status. A handler's error propagates unchanged.
int dispatch(const cli::Cli& cli, const config::AppPaths& paths);

/// The error of a command this build does not have yet: its one line is
/// printed alone by the error report.
Error not_available_error(const std::string& what);

}  // namespace kelvane::app
