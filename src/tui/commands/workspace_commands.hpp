#pragma once
// The workspace commands (repository profile, verification, audit, code
// map, debug packet, pull-request package, trust report) and the agentic
// ones (starting a run, listing its workstreams, merging and undoing).
//
// Each command arm empties the composer itself and reports through
// entries and the status only.

#include "tui/commands/slash_command.hpp"
#include "tui/input/loop_context.hpp"

namespace kelvane::tui {

void run_command(LoopContext& ctx, const slash::Learn& command);
void run_command(LoopContext& ctx, const slash::Verify& command);
void run_command(LoopContext& ctx, const slash::Audit& command);
void run_command(LoopContext& ctx, const slash::Agentic& command);
void run_command(LoopContext& ctx, const slash::Agents& command);
void run_command(LoopContext& ctx, const slash::Merge& command);
void run_command(LoopContext& ctx, const slash::Undo& command);
void run_command(LoopContext& ctx, const slash::Map& command);
void run_command(LoopContext& ctx, const slash::Debug& command);
void run_command(LoopContext& ctx, const slash::Pr& command);
void run_command(LoopContext& ctx, const slash::Trust& command);

}  // namespace kelvane::tui
