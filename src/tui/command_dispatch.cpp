#include <utility>

#include "tui/loop_context.hpp"

namespace kelvane::tui {

// Placeholder until the slash commands land: prompts are submitted, commands
// only empty the composer.
CommandOutcome dispatch_composer_line(LoopContext& ctx, std::optional<SlashCommand> command, std::string line) {
  ctx.state.clear_composer_input();
  if (!command) {
    submit_prompt(ctx, std::move(line));
  }
  return CommandOutcome::Continue;
}

void handle_model_picker_key(LoopContext&, const term::KeyEvent&) {}
void handle_session_picker_key(LoopContext&, const term::KeyEvent&) {}

}  // namespace kelvane::tui
