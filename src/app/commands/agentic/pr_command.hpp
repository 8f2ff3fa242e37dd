#pragma once
// `kelvane pr package [--commit]`: writes a pull-request package for the
// current directory with the most recently updated stored trust report (or
// an ad hoc "yellow" one when none can be read), committing it on a new
// branch when asked and allowed, and prints "PR package <id> at <path>"
// and, after a commit, "Committed: <message>".

#include <optional>

#include "agentic/trust/trust_report.hpp"
#include "app/commands/agentic/stored_trust_report.hpp"
#include "app/support/command_context.hpp"
#include "cli/commands.hpp"

namespace kelvane::app {

void pr_command(const CommandContext& ctx, const cli::PrArgs& args);

}  // namespace kelvane::app
