/*
 * Handles the merge and undo choices of the `agents` command. Each opens the state database, hands
 * the id to the merge service and prints the outcome through one shared formatter. The returned
 * flag tells the caller whether the subcommand was dealt with here.
 */
#include "app/commands/agentic/agents_merge_command.hpp"

#include <variant>

#include "agentic/merge/merge.hpp"
#include "app/support/local_state.hpp"
#include "state/local_state.hpp"

namespace kelvane::app {

std::string format_merge_outcome(const agentic::MergeOutcome& outcome) {
  std::string line = outcome.summary + " (";
  // Without applied files the brackets stay, and the line ends in " ()".
  for (std::size_t i = 0; i < outcome.applied_files.size(); ++i) {
    if (i > 0) line += ", ";
    line += outcome.applied_files[i];
  }
  line += ")\n";
  return line;
}

bool agents_merge_command(const CommandContext& ctx, const cli::AgentsArgs& args) {
  if (const auto* merge = std::get_if<cli::AgentsCommands::Merge>(&args.command.value)) {
    const state::LocalState state = local_state(ctx.paths);
    ctx.out.print_outside(format_merge_outcome(agentic::merge_workstream_by_id(state, merge->id)));
    return true;
  }
  if (const auto* undo = std::get_if<cli::AgentsCommands::Undo>(&args.command.value)) {
    const state::LocalState state = local_state(ctx.paths);
    ctx.out.print_outside(format_merge_outcome(agentic::undo_merge_by_id(state, undo->id)));
    return true;
  }
  return false;
}

}  // namespace kelvane::app
