#include "controller/controller_parts.hpp"

#include <utility>

#include "state/local_state.hpp"
#include "state/memory_store.hpp"

namespace kelvane::controller {

ControllerParts::ControllerParts(config::RuntimeConfig settings, client::ClientTuning client_tuning)
    : config(std::move(settings)),
      tuning(client_tuning),
      client(config, tuning),
      tools(config),
      assistant_draft(std::make_shared<AssistantDraft>()) {}

void ControllerParts::rebuild_from_config() {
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

}  // namespace kelvane::controller
