#pragma once
// Commands run through the user's login shell, `<shell> -lc <command>` (the
// bash tool, verification commands). A login shell's profile may replace
// PATH (Debian's /etc/profile does), which would hide what the caller
// found on its own PATH: an activated virtualenv, nvm's node, ~/.local/bin.
// So for shells of the sh family (sh, bash, dash, zsh, ksh and the like)
// the command is preceded by one line which, once the profile has run,
// puts the caller's PATH entries first again, followed by those of the
// profile's entries that are not among them. The caller's PATH reaches that
// line in an environment variable, never as shell text, so that no PATH
// (quotes, "$" and all) can change what the command does; the line removes
// the variable again. Other shells (fish, csh) get the command unchanged.

#include <string>
#include <string_view>
#include <vector>

#include "process/process.hpp"

namespace kelvane::process {

/// The variable that carries the caller's PATH past the login profile.
inline constexpr const char* kCallerPathVariable = "KELVANE_CALLER_PATH";

/// The arguments as the command is described to the user: "-lc" and the
/// command, as given.
std::vector<std::string> login_shell_args(std::string_view command);

/// `shell -lc command`, with the caller's PATH (this process's) restored
/// after the profile where the shell is of the sh family and PATH is set
/// and not empty.
Command login_shell_command(std::string_view shell, std::string_view command);

}  // namespace kelvane::process
