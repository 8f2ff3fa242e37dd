#pragma once
// `kelvane run`: one prompt to the agent without the full-screen interface.
// `--detach` only queues the prompt for the local daemon; otherwise the
// settings are resolved, a session is created or continued (refused when
// another process works on it; repairing what a crashed process left
// behind), marked as ours while the run lasts, and the one-shot turn driver
// runs the turn in the foreground.

#include "app/support/command_context.hpp"
#include "cli/args.hpp"

namespace kelvane::app {

/// Marks a detached prompt that the daemon is to run as an agentic run.
inline constexpr std::string_view kAgenticRunMarker = "::kelvane-agentic::";

/// Returns the process's exit status (see `run_cli`).
int run_command(const CommandContext& ctx, const cli::RunArgs& args);

}  // namespace kelvane::app
