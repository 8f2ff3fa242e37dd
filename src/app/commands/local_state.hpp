#pragma once
// Opening the per-user state database for a command.

#include "config/app_paths.hpp"
#include "state/local_state.hpp"

namespace kelvane::app {

/// The state database at `paths.state_db_path`, created and migrated as
/// needed. Throws the state layer's "create <dir>" or "open sqlite state at
/// <path>" errors.
state::LocalState local_state(const config::AppPaths& paths);

}  // namespace kelvane::app
