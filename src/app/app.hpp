#pragma once
// Start-up: where the kelvane process begins and ends. `main.cpp` only
// calls `main_entry`. Only this module prints an error and picks the exit
// status: 0 on success, 1 after the error report, 2 for a usage error
// (printed by the command-line parser), and the verdict status of `status`.

#include <string>
#include <vector>

#include "app/dispatch.hpp"

namespace kelvane::app {

/// Runs the program: installs the fault handler, ignores SIGPIPE, runs
/// `run` and reports its error. Returns the process's exit status.
/// `hooks` are the upper modules' parts of the commands.
int main_entry(int argc, char** argv, const UpperHooks& hooks);

/// One command from start to end: log set-up, parse, environment aliases,
/// per-user paths, dispatch. `args` excludes the program's own path.
/// Returns the exit status; a command's failure is thrown as an `Error`.
int run(const std::vector<std::string>& args, const UpperHooks& hooks);

}  // namespace kelvane::app
