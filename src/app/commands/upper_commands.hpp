#pragma once
// Commands whose code lies in modules above this one (the daemon). The
// program's entry hands them in before it runs, so that this module never
// includes those modules; a build or a test that hands in none answers that
// the command is not available.

#include "app/commands/command_context.hpp"
#include "cli/commands.hpp"

namespace kelvane::app {

using DaemonCommand = void (*)(const CommandContext& ctx, const cli::DaemonArgs& args);

/// Makes `command` the handler of `kelvane daemon`.
void provide_daemon_command(DaemonCommand command);
/// The handler handed in, or null.
DaemonCommand provided_daemon_command();

}  // namespace kelvane::app
