#include "tui/loop_context.hpp"

namespace kelvane::tui {

// Placeholder until the event loop lands: prompts are only queued.
void submit_prompt(LoopContext& ctx, std::string prompt) { ctx.state.enqueue_prompt(std::move(prompt)); }

}  // namespace kelvane::tui
