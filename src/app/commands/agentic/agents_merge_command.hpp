#pragma once
// `kelvane agents merge <id>` and `kelvane agents undo [<id>]`: merge a safe
// workstream's changes into its source tree, or take a recorded merge back,
// through the agentic merge service. Each prints the outcome as one line:
// the summary, then the files in brackets, "merged 2 file(s) (a.rs, b.rs)"
// or "merge undone (a.rs, b.rs)". Refusals and failures are returned
// unchanged and nothing is printed.

#include <string>

#include "agentic/merge/merge_records.hpp"
#include "app/support/command_context.hpp"
#include "cli/commands.hpp"

namespace kelvane::app {

/// "{summary} ({files joined by ", "})" and a line end.
std::string format_merge_outcome(const agentic::MergeOutcome& outcome);

/// Runs `merge` or `undo` and returns true; returns false, doing nothing,
/// for the other `agents` subcommands.
bool agents_merge_command(const CommandContext& ctx, const cli::AgentsArgs& args);

}  // namespace kelvane::app
