#pragma once
// `kelvane status`: the quick readiness check. Shows where each important
// setting comes from, asks the hosted service for its catalogue, runs the
// strict model choice and gives a verdict with at most one next step.

#include <string>
#include <string_view>
#include <vector>

#include "app/support/command_context.hpp"
#include "cli/cli.hpp"
#include "config/app_paths.hpp"

namespace kelvane::app {

enum class StatusLevel { Ready, Limited, Broken };

/// "ready", "limited" or "broken".
std::string_view status_level_name(StatusLevel level);

struct StatusReport {
  StatusLevel level = StatusLevel::Ready;
  /// Printed in order, each followed by a line break; the first is the
  /// status line.
  std::vector<std::string> lines;
};

/// Builds the report. Throws only when the configuration file cannot be
/// read or a `--session` cannot be loaded; a failed catalogue request is
/// part of the report.
StatusReport build_status_report(const CommandContext& ctx);

/// Prints the report and returns the exit status: 1 for "broken", else 0.
int status_command(const CommandContext& ctx);

}  // namespace kelvane::app
