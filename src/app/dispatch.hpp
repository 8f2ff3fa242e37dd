#pragma once
// Hands a parsed command line to exactly one handler: one of the 25
// subcommands, or the interactive driver when none is given.

#include "app/interactive/interactive_driver.hpp"
#include "cli/commands.hpp"
#include "config/app_paths.hpp"

namespace kelvane::app {

/// Runs the handler of `cli`'s subcommand and returns the process's exit
/// status. A handler's error propagates unchanged. The interactive driver
/// runs `run_interface` as its full-screen interface.
int dispatch(const cli::Cli& cli, const config::AppPaths& paths, const RunInterface& run_interface);

}  // namespace kelvane::app
