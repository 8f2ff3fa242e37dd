#pragma once
// The one runner of the shell and git tools (command_runner.cpp): a child
// in the workspace root under the command time limit and output limit of
// the runtime settings, its output decoded as it arrives.

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/shell/command_outcome.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}

namespace kelvane::tools {

/// Receives output of a running command: the stream name ("stdout" or
/// "stderr") and one chunk of text, in the order read.
using OutputHandler = std::function<void(std::string stream, std::string chunk)>;

/// Runs `program` with `args` in `root` under the command time limit,
/// streaming decoded output to `on_output` when it is set. Throws when the
/// program cannot be started ("spawn '{}' with args {} in {}"), when
/// reading or waiting fails, and "command cancelled" when `stop` ends the
/// run.
CommandOutcome run_direct_command(const config::RuntimeConfig& config, const std::filesystem::path& root,
                                  std::string_view program, const std::vector<std::string>& args,
                                  const OutputHandler& on_output, std::stop_token stop);

/// Runs `command` through the configured shell as `shell -lc command` (see
/// process/login_shell.hpp: the caller's PATH comes first again after the
/// login profile), as `run_direct_command` does; errors name the arguments
/// "-lc" and the command.
CommandOutcome run_shell_command(const config::RuntimeConfig& config, const std::filesystem::path& root,
                                 std::string_view command, const OutputHandler& on_output,
                                 std::stop_token stop);

}  // namespace kelvane::tools
