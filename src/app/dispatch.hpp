#pragma once
// Hands a parsed command line to exactly one handler: one of the 25
// subcommands, or the interactive driver when none is given.
//
// Some of that work lies in modules above this one (the full-screen
// interface, the daemon). The program's entry hands them in as one set of
// hooks, so that this module never includes those modules; a hook left
// empty (a build or a test that hands in none) answers that its command is
// not available.

#include "app/interactive/driver_hooks.hpp"

namespace kelvane::cli {
struct Cli;
struct DaemonArgs;
}  // namespace kelvane::cli
namespace kelvane::app {

struct CommandContext;

using DaemonCommand = void (*)(const CommandContext& ctx, const cli::DaemonArgs& args);

/// What the modules above this one do for it.
struct UpperHooks {
  /// The full-screen interface of the interactive driver.
  RunInterface run_interface;
  /// The account screen of the interactive driver.
  RunAccountScreen run_account_screen;
  /// The handler of `kelvane daemon`.
  DaemonCommand daemon_command = nullptr;
};

/// Whether `cli`'s command will talk to a service (the model's, the hosted
/// sessions', or a daemon's): such a command starts loading the HTTP
/// library at once, so that the load overlaps the rest of its start.
bool talks_to_a_service(const cli::Cli& cli);

/// Runs the handler of `cli`'s subcommand and returns the process's exit
/// status. A handler's error propagates unchanged. The interactive driver
/// runs `hooks.run_interface` as its full-screen interface.
int dispatch(const cli::Cli& cli, const config::AppPaths& paths, const UpperHooks& hooks);

}  // namespace kelvane::app
