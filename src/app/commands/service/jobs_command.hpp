#pragma once
// `kelvane jobs`: the daemon's jobs, read and changed directly in the state
// database, so it works whether a daemon runs or not: `list`, `show`,
// `cancel`, and `tail`, which prints a run's events as they are recorded
// until the run has ended (the daemon, in another process, advances it).

#include <stop_token>
#include <string>
#include <vector>

#include "app/support/command_context.hpp"
#include "cli/commands.hpp"
#include "state/records.hpp"

namespace kelvane::app {

/// "No jobs.\n", or one "<created>  <id>  <status>  <name>" line per job.
std::string format_job_list(const std::vector<state::JobRecord>& jobs);

/// Runs the subcommand. A job or run that is not found is reported on
/// standard output, not as an error; errors of the state database pass
/// through unchanged. `tail` polls every 500 ms until the run is finished
/// and nothing is left to print, or until `stop` is stopped.
void jobs_command(const CommandContext& ctx, const cli::JobsArgs& args, std::stop_token stop = {});

}  // namespace kelvane::app
