/*
 * Builds and rebuilds the client and executor from one set of settings, and reads saved memory
 * through the state database those settings name.
 */
#include "controller/controller_parts.hpp"

#include <optional>
#include <utility>

#include "session/store/session_handle.hpp"
#include "state/local_state.hpp"
#include "state/memory_store.hpp"

namespace kelvane::controller {

// Members initialize in declaration order, so `config` and `tuning` must stay declared before
// `client` and `tools`, which read them here.
ControllerParts::ControllerParts(config::RuntimeConfig settings, client::ClientTuning client_tuning)
    : config(std::move(settings)),
      tuning(client_tuning),
      client(config, tuning),
      tools(config),
      assistant_draft(std::make_shared<AssistantDraft>()) {}

void ControllerParts::rebuild_from_config() {
  // The only construction that may fail without effect comes first, as a local; `client` is
  // replaced once it has succeeded.
  client::OpenAiClient rebuilt(config, tuning);
  client = std::move(rebuilt);
  tools = tools::ToolExecutor(config);
}

state::LocalState open_local_state(const config::RuntimeConfig& settings) {
  return state::LocalState::open(settings.paths.state_db_path);
}

std::string memory_snapshot(const config::RuntimeConfig& settings) {
  return open_local_state(settings).memory().memory_snapshot(settings.memory_user_char_limit,
                                                             settings.memory_agent_char_limit);
}

std::string memory_snapshot(const config::RuntimeConfig& settings, const session::SessionHandle& session) {
  std::optional<state::LocalState> state = session.state();
  // A session without state, or with one opened on another path, must not supply the memory.
  if (!state || state->path() != settings.paths.state_db_path) return memory_snapshot(settings);
  return state->memory().memory_snapshot(settings.memory_user_char_limit, settings.memory_agent_char_limit);
}

}  // namespace kelvane::controller
