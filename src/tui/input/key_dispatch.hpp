#pragma once
// Where a key press goes. In this order: to the cancellation of a running
// turn, to the global shortcuts, to the approval dialog, to the expanded
// view, to an open picker, and otherwise to the panes and the composer.
// Each key acts on the state the loop lends for its length; a composer line
// it submits is dispatched as a command or a prompt.

#include <optional>

#include "term/keys.hpp"
#include "tui/input/loop_context.hpp"
#include "tui/state.hpp"

namespace kelvane::tui {

/// Esc with any modifiers, and Ctrl-C.
bool is_cancel_key(const term::KeyEvent& key);

/// One key for the open expanded view: Enter and Esc close it, the arrows
/// and page keys scroll it, the tab keys switch the Inspector's tab.
/// Modifiers are not read.
void handle_expanded_view_key(TuiState& state, const term::KeyEvent& key);

/// One key press through the whole routing; the exit it asks for, if any.
std::optional<RunLoopExit> dispatch_key(LoopContext& ctx, const term::KeyEvent& key);

}  // namespace kelvane::tui
