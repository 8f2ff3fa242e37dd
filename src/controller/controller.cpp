/*
 * Holds the settings together with the client and executor built from them. A setter writes one
 * value and then rebuilds both, so neither keeps working from old settings; the memory snapshot
 * instead opens the state database anew on each call.
 */
#include "controller/controller.hpp"

#include <utility>

#include "state/memory_store.hpp"

namespace kelvane::controller {

Controller::Controller(config::RuntimeConfig config, client::ClientTuning tuning)
    : config_(std::move(config)),
      tuning_(tuning),
      client_(config_, tuning_),
      tools_(config_),
      assistant_draft_(std::make_shared<AssistantDraft>()) {}

void Controller::rebuild_from_config() {
  // Built as a local first: if the constructor throws, the assignments below are never reached and
  // the old client and executor stay paired.
  client::OpenAiClient client(config_, tuning_);
  client_ = std::move(client);
  tools_ = tools::ToolExecutor(config_);
}

void Controller::set_safety_mode(config::SafetyMode mode) {
  config_.safety_mode = mode;
  rebuild_from_config();
}

void Controller::set_reasoning_mode(config::ReasoningMode mode) {
  config_.reasoning_mode = mode;
  rebuild_from_config();
}

void Controller::set_interaction_mode(config::InteractionMode mode) {
  config_.interaction_mode = mode;
  rebuild_from_config();
}

void Controller::set_model(std::string model) {
  config_.model = std::move(model);
  rebuild_from_config();
}

state::LocalState Controller::local_state() const {
  // Nothing is cached, so each caller gets its own handle.
  return state::LocalState::open(config_.paths.state_db_path);
}

std::string Controller::memory_snapshot() const {
  return local_state().memory().memory_snapshot(config_.memory_user_char_limit,
                                                config_.memory_agent_char_limit);
}

}  // namespace kelvane::controller
