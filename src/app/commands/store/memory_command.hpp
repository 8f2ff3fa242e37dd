#pragma once
// `kelvane memory`: the saved memory entries (list, remember, forget), the
// full-text search of earlier sessions, and the memory suggestions the model
// made (pending, apply, reject). Without a subcommand it lists.

#include <cstdint>
#include <string>
#include <vector>

#include "app/support/command_context.hpp"
#include "cli/commands.hpp"
#include "config/app_paths.hpp"
#include "state/records.hpp"

namespace kelvane::app {

/// "No saved memory yet.\n", or one "<updated>  <target>  <content>" line
/// per entry.
std::string format_memory_entries(const std::vector<state::MemoryEntry>& entries);

/// "No session matches.\n", or one "<at>  <session>  <kind>  <content>" line
/// per hit, line feeds in the content turned into blanks.
std::string format_session_hits(const std::vector<state::SessionSearchResult>& hits);

/// "Removed <n> memory entry." or "... entries." (also for 0), with a line end.
std::string format_forget_result(std::uint64_t removed);

/// Runs the subcommand (absent: list). The budgets of `remember` and
/// `apply` come from the resolved settings. Errors of the state database,
/// the configuration file and the state operations pass through unchanged.
void memory_command(const CommandContext& ctx, const cli::MemoryArgs& args);

}  // namespace kelvane::app
