#pragma once
// The dispatch of composer lines, and the commands that act on the
// interface and its settings.
//
// Each command arm empties the composer itself and reports through
// entries and the status only.

#include <optional>
#include <string>

#include "tui/commands/slash_command.hpp"
#include "tui/input/loop_context.hpp"

namespace kelvane::tui {

/// Runs one trimmed composer line: the parsed slash command, or a prompt
/// when `command` is empty. Throws what ends the loop.
CommandOutcome dispatch_composer_line(LoopContext& ctx, const std::optional<SlashCommand>& command,
                                      std::string line);
/// As above, parsing `line` first: the key handler's way in, which so never
/// holds a parsed command itself.
CommandOutcome dispatch_composer_line(LoopContext& ctx, std::string line);

/// Adds the "Command reference" entry and its status.
void show_command_reference(TuiState& state);

void run_command(LoopContext& ctx, const slash::Help& command);
void run_command(LoopContext& ctx, const slash::Clear& command);
void run_command(LoopContext& ctx, const slash::Model& command);
void run_command(LoopContext& ctx, const slash::Session& command);
void run_command(LoopContext& ctx, const slash::Safety& command);
void run_command(LoopContext& ctx, const slash::Reasoning& command);
void run_command(LoopContext& ctx, const slash::Interaction& command);
void run_command(LoopContext& ctx, const slash::Busy& command);
void run_command(LoopContext& ctx, const slash::QueueClear& command);

}  // namespace kelvane::tui
