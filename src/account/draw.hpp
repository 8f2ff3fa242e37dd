#pragma once
// One whole frame of the account screen, drawn from its state: the header
// with the two tabs, the selected tab's panel beside the current status,
// the keys that act now, and the model picker over the middle when one is
// open. Only reads the state; every colour comes from the active theme.
// Text from the service (the pairing page, the user code, error bodies)
// reaches the cells through the toolkit, which never draws a control
// character. The pasted key is shown masked, one mark per character.

#include "account/account.hpp"
#include "term/terminal.hpp"

namespace kelvane::account {

/// The mark shown for each character of the pasted key.
inline constexpr std::string_view kKeyMask = "•";

void draw(term::Frame& frame, const AccountState& state);

}  // namespace kelvane::account
