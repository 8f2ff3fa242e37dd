#pragma once
// The model and session pickers: the keys an open picker takes, choosing a
// model, and switching to another saved session in place. The operations of
// `PickerState` (tui/state/picker_state.hpp) are defined beside them.

#include "term/keys.hpp"
#include "tui/input/loop_context.hpp"

namespace kelvane::tui {

/// One key press for the open model picker / session picker. Throws what
/// ends the loop.
void handle_model_picker_key(LoopContext& ctx, const term::KeyEvent& key);
void handle_session_picker_key(LoopContext& ctx, const term::KeyEvent& key);

/// Opens the session picker on the saved sessions of the loop's store.
void open_session_picker(LoopContext& ctx);

}  // namespace kelvane::tui
