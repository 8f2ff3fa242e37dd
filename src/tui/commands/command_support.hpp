#pragma once
// What the slash commands and the pickers share: how their failures are
// told apart, and the session and prompt steps they take. The command arms
// are declared by group: command_dispatch.hpp, knowledge_commands.hpp and
// workspace_commands.hpp.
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
#include "tui/input/loop_context.hpp"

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

}  // namespace kelvane::tui
