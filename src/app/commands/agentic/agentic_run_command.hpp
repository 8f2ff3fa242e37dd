#pragma once
// `kelvane run --agentic`: the prompt fanned out into isolated workstreams,
// one printed line per result. Ctrl-C (or SIGTERM, SIGHUP) stops every
// workstream, kills their child processes, records the interruption, closes
// the session and removes only the workspaces this run made.

#include <string>

#include "agentic/run_report.hpp"
#include "app/support/command_context.hpp"
#include "config/runtime_config.hpp"
#include "session/store/session_store.hpp"

namespace kelvane::app {

/// "agentic> launching up to N isolated worker(s)" without its line end.
std::string agentic_launch_line(std::uint64_t parallel_agent_limit);

/// The lines printed for a finished run: "agentic> ...", one "agent> ..."
/// per workstream, "merge> ...", "trust> ..." and, with a package, "pr> ...".
std::string format_agentic_report(const agentic::AgenticRunReport& report, std::uint64_t elapsed_ms);

/// The lines of the run's result that follow the first: one "agent> ..." per
/// workstream (a failed one with its error among the risks), "merge> ...",
/// "trust> ..." and, with a package, "pr> ...", each with its line end.
std::string format_agentic_result_lines(const agentic::AgenticRunReport& report);

/// Runs the agentic mode on a prepared session. Returns the exit status:
/// 0, or 128 plus the signal after an interruption.
int run_agentic_cli(const CommandContext& ctx, config::RuntimeConfig settings,
                    const session::SessionStore& store, std::string prompt,
                    const session::SessionHandle& session);

}  // namespace kelvane::app
