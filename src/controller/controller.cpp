#include "controller/controller.hpp"

#include <utility>

#include "controller/controller_parts.hpp"
#include "controller/turn/prompt_run.hpp"
#include "controller/turn_records.hpp"
#include "state/local_state.hpp"

namespace kelvane::controller {

Controller::Controller(config::RuntimeConfig config)
    : Controller(std::move(config), client::ClientTuning{}) {}

Controller::Controller(config::RuntimeConfig config, client::ClientTuning tuning)
    : parts_(std::make_unique<ControllerParts>(std::move(config), tuning)) {}

Controller::Controller(const Controller& other) : parts_(std::make_unique<ControllerParts>(*other.parts_)) {}

Controller& Controller::operator=(const Controller& other) {
  if (this != &other) *parts_ = *other.parts_;
  return *this;
}

Controller::~Controller() = default;

const config::RuntimeConfig& Controller::config() const { return parts_->config; }
const client::OpenAiClient& Controller::client() const { return parts_->client; }
const tools::ToolExecutor& Controller::tools() const { return parts_->tools; }
const std::shared_ptr<AssistantDraft>& Controller::assistant_draft() const { return parts_->assistant_draft; }

void Controller::set_safety_mode(config::SafetyMode mode) {
  parts_->config.safety_mode = mode;
  parts_->rebuild_from_config();
}

void Controller::set_reasoning_mode(config::ReasoningMode mode) {
  parts_->config.reasoning_mode = mode;
  parts_->rebuild_from_config();
}

void Controller::set_interaction_mode(config::InteractionMode mode) {
  parts_->config.interaction_mode = mode;
  parts_->rebuild_from_config();
}

void Controller::set_model(std::string model) {
  parts_->config.model = std::move(model);
  parts_->rebuild_from_config();
}

state::LocalState Controller::local_state() const { return open_local_state(parts_->config); }

std::string Controller::memory_snapshot() const { return controller::memory_snapshot(parts_->config); }

void Controller::run_prompt(const session::SessionHandle& session, std::string prompt,
                            const RuntimeEventSender& events, approval::ApprovalHandler& approver,
                            std::stop_token stop) const {
  controller::run_prompt(*parts_, session, std::move(prompt), events, approver, std::move(stop));
}

void Controller::record_shutdown_interrupt(const session::SessionHandle& session) const {
  controller::record_shutdown_interrupt(*parts_->assistant_draft, session);
}

}  // namespace kelvane::controller
