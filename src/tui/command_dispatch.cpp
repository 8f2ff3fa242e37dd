#include <utility>

#include "tui/loop_context.hpp"

namespace kelvane::tui {

// Placeholder until the slash commands land: prompts are submitted, commands
// only empty the composer.
CommandOutcome dispatch_composer_line(LoopContext& ctx, std::optional<SlashCommand> command,
                                      std::string line) {
  ctx.state.clear_composer_input();
  if (!command) {
    submit_prompt(ctx, std::move(line));
  }
  return CommandOutcome::Continue;
}

void handle_model_picker_key(LoopContext&, const term::KeyEvent&) {}

// Placeholders until the pickers land: open on the lists as given.
void TuiState::open_model_picker() {
  model_picker = ModelPickerState{.filter = {}, .models = models, .selected = 0};
}
void TuiState::open_session_picker(std::vector<session::SessionMetadata> sessions) {
  session_picker = SessionPickerState{.filter = {}, .sessions = std::move(sessions), .selected = 0};
}
void handle_session_picker_key(LoopContext&, const term::KeyEvent&) {}

}  // namespace kelvane::tui
