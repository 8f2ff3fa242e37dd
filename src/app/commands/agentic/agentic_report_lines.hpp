#pragma once
// The lines an agentic run prints about itself: its launch and, once it
// has finished, one line per workstream, the merge, the trust and the
// package. Apart from the run command, so that whatever only shows a run's
// result needs neither the command nor its context.

#include <cstdint>
#include <string>

namespace kelvane::agentic {
struct AgenticRunReport;
}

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

}  // namespace kelvane::app
