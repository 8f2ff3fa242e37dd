#pragma once
// What the slash commands and the pickers share: the arms of the command
// dispatch, by group, and how their failures are told apart.
//
// A command that a service refuses (an unknown skill, memory over its
// limit, a profile that does not read, a command this build lacks) is shown
// as a "Command failed" entry and the loop goes on: such refusals are meant
// for the user, and ending the whole interface over them would also cut off
// a turn that is still writing to the session. Only a failed write of the
// session log, or a prompt that cannot be submitted, ends the loop: the
// session would no longer record what the interface shows.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "session/record/session_event.hpp"
#include "tui/loop_context.hpp"

namespace kelvane::tui {

/// Title and status of the entry a failed command adds.
inline constexpr std::string_view kCommandFailedTitle = "Command failed";
inline constexpr std::string_view kCommandFailedStatus = "command failed";

/// The body of the entry of a command refused because a turn runs.
inline constexpr std::string_view kTurnRunningBody = "A turn is currently running.";

/// Marks an error that ends the event loop instead of being shown.
struct EndsInterfaceError : ErrorMarker {};

/// Runs `step`; an error out of it ends the loop.
template <class F>
decltype(auto) ending_interface_on_error(F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (...) {
    Error error = current_exception_as_error();
    error.add_marker(EndsInterfaceError{});
    throw error;
  }
}

/// Adds the "Command failed" entry for `error`.
void show_command_failure(TuiState& state, const Error& error);

/// Runs one command body. An error marked as ending the loop is rethrown;
/// any other is shown as the "Command failed" entry (the error's text as its
/// body). False when the body failed.
template <class F>
bool run_reporting_failure(TuiState& state, F&& body) {
  try {
    std::forward<F>(body)();
    return true;
  } catch (...) {
    Error error = current_exception_as_error();
    if (error.find<EndsInterfaceError>() != nullptr) throw error;
    show_command_failure(state, error);
    return false;
  }
}

/// Appends `event` (stamped by the caller) to the loop's session; a failure
/// ends the loop.
void append_session_event(LoopContext& ctx, session::SessionEvent event);

/// Submits `prompt` as the user's; a failure ends the loop.
void submit_user_prompt(LoopContext& ctx, std::string prompt);

/// Shows the skill (no prompt) or submits "/{id} {prompt}", the id as the
/// skills service normalised it. A skill that does not load is thrown.
void handle_skill_show_or_invoke(LoopContext& ctx, std::string_view skill_id,
                                 const std::optional<std::string>& prompt);

// --- Command arms ---
// Each empties the composer itself; each reports through entries and the
// status only.

// Interface and settings (command_dispatch.cpp).
void run_command(LoopContext& ctx, const slash::Help& command);
void run_command(LoopContext& ctx, const slash::Clear& command);
void run_command(LoopContext& ctx, const slash::Model& command);
void run_command(LoopContext& ctx, const slash::Session& command);
void run_command(LoopContext& ctx, const slash::Safety& command);
void run_command(LoopContext& ctx, const slash::Reasoning& command);
void run_command(LoopContext& ctx, const slash::Interaction& command);
void run_command(LoopContext& ctx, const slash::Busy& command);
void run_command(LoopContext& ctx, const slash::QueueClear& command);

// Memory, search and skills (knowledge_commands.cpp).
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

// Workspace and agentic work (workspace_commands.cpp).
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
