/*
 * Gives commands their state database, session store and memory budgets. Each `local_state` call
 * opens the database anew, and `session_store` makes one such call itself.
 */
#include "app/commands/local_state.hpp"

namespace kelvane::app {

state::LocalState local_state(const config::AppPaths& paths) {
  return state::LocalState::open(paths.state_db_path);
}

session::SessionStore session_store(const config::AppPaths& paths) {
  return session::SessionStore(paths.sessions_dir, local_state(paths));
}

state::MemoryBudgets memory_budgets(const config::RuntimeConfig& settings) {
  return {.user = settings.memory_user_char_limit, .memory = settings.memory_agent_char_limit};
}

}  // namespace kelvane::app
