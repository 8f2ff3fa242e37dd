#pragma once
// The memory, session search and skill commands.
//
// Each command arm empties the composer itself and reports through
// entries and the status only.

#include <optional>
#include <string>
#include <string_view>

#include "tui/commands/slash_command.hpp"
#include "tui/input/loop_context.hpp"

namespace kelvane::tui {

/// Shows the skill (no prompt) or submits "/{id} {prompt}", the id as the
/// skills service normalised it. A skill that does not load is thrown.
void handle_skill_show_or_invoke(LoopContext& ctx, std::string_view skill_id,
                                 const std::optional<std::string>& prompt);

void run_command(LoopContext& ctx, const slash::Memory& command);
void run_command(LoopContext& ctx, const slash::Remember& command);
void run_command(LoopContext& ctx, const slash::Forget& command);
void run_command(LoopContext& ctx, const slash::Search& command);
void run_command(LoopContext& ctx, const slash::Skills& command);
void run_command(LoopContext& ctx, const slash::SkillShow& command);
void run_command(LoopContext& ctx, const slash::SkillInvoke& command);
void run_command(LoopContext& ctx, const slash::SkillNew& command);
void run_command(LoopContext& ctx, const slash::SkillSaveLast& command);
void run_command(LoopContext& ctx, const slash::SkillInstall& command);

}  // namespace kelvane::tui
