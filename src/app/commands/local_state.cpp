#include "app/commands/local_state.hpp"

namespace kelvane::app {

state::LocalState local_state(const config::AppPaths& paths) {
  return state::LocalState::open(paths.state_db_path);
}

}  // namespace kelvane::app
