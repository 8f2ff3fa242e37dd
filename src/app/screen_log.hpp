#pragma once
// The log while a full-screen screen (the interface, the account screen)
// owns the terminal: its lines go to "kelvane.log" in the program's state
// directory, "<state dir>/kelvane" (the directory of the crash marker, see
// fault_handler.hpp), which is made owner-only when it has to be created.
// Without a state directory, or when the file cannot be opened, nothing is
// logged meanwhile: a line on standard output would land on the screen.

#include <filesystem>
#include <optional>

#include "cli/parser.hpp"

namespace kelvane::app {

/// "<state dir>/kelvane/kelvane.log" for the state directory `env` names;
/// none without one.
std::optional<std::filesystem::path> screen_log_path(const cli::EnvLookup& env);

/// Sends the log to that file (of this process's environment) for as long
/// as it lives, then back to standard output.
class ScreenLog {
 public:
  ScreenLog();
  ~ScreenLog();
  ScreenLog(const ScreenLog&) = delete;
  ScreenLog& operator=(const ScreenLog&) = delete;
};

}  // namespace kelvane::app
