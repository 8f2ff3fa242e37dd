#pragma once
// The account screen as a whole: takes the terminal over (raw mode,
// alternate screen, hidden cursor), runs the screen's loop until a key or
// an event of a background task ends it, and gives the terminal back on
// every way out (also on SIGTERM, SIGHUP and faults, through the toolkit's
// guard). While the screen owns the terminal, log lines go to kelvane.log
// in the state directory, never to the screen.
//
// Each pass: apply every event the background tasks have sent, draw one
// frame, wait up to 50 ms for input, hand a key press to the state.

#include <optional>
#include <variant>

#include "account/account.hpp"
#include "app/interactive/driver_hooks.hpp"
#include "term/backend.hpp"
#include "term/terminal.hpp"

namespace kelvane::account {

/// The configured account, or the exit value when the user left without
/// connecting. Throws when saving fails or the terminal does.
using AccountScreenResult = std::variant<ConfiguredAccount, AccountSetupExit>;

AccountScreenResult run(const AccountSetupContext& context, const config::AppPaths& paths);

/// The loop alone, over a terminal already set up (tests use an in-memory
/// one).
AccountScreenResult run_loop(term::Terminal& terminal, term::Backend& backend, AccountState& state);

/// `run` as the interactive driver takes it: the chosen model and the base
/// URL saved, or none when the user left without connecting.
std::optional<app::AccountChoice> run_for_driver(const AccountSetupContext& context,
                                                 const config::AppPaths& paths);

}  // namespace kelvane::account
