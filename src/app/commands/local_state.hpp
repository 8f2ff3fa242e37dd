#pragma once
// Opening the per-user state database for a command, and the memory budgets
// its operations take from the settings.

#include "config/app_paths.hpp"
#include "config/runtime_config.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"

namespace kelvane::app {

/// The state database at `paths.state_db_path`, created and migrated as
/// needed. Throws the state layer's "create <dir>" or "open sqlite state at
/// <path>" errors.
state::LocalState local_state(const config::AppPaths& paths);

/// The session store of `paths.sessions_dir`, bound to the state database
/// (opened as `local_state` does).
session::SessionStore session_store(const config::AppPaths& paths);

/// The memory budgets of `settings` ("memory_user_char_limit" for the user,
/// "memory_agent_char_limit" for the agent's memory).
state::MemoryBudgets memory_budgets(const config::RuntimeConfig& settings);

}  // namespace kelvane::app
