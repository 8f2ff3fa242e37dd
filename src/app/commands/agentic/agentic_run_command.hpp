#pragma once
// `kelvane run --agentic`: the prompt fanned out into isolated workstreams,
// one printed line per result. Ctrl-C (or SIGTERM, SIGHUP) stops every
// workstream, kills their child processes, records the interruption, closes
// the session and removes only the workspaces this run made.

#include <string>

#include "agentic/run_report.hpp"
#include "app/commands/agentic/agentic_report_lines.hpp"
#include "app/support/command_context.hpp"
#include "config/runtime_config.hpp"
#include "session/store/session_store.hpp"

namespace kelvane::app {

/// Runs the agentic mode on a prepared session. Returns the exit status:
/// 0, or 128 plus the signal after an interruption.
int run_agentic_cli(const CommandContext& ctx, config::RuntimeConfig settings,
                    const session::SessionStore& store, std::string prompt,
                    const session::SessionHandle& session);

}  // namespace kelvane::app
