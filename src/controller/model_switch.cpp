/*
 * Settings are written first because the client and then the executor are built from them, so both
 * pick up the new model.
 */
#include "controller/model_switch.hpp"

#include <utility>

namespace kelvane::controller {

void switch_model(config::RuntimeConfig& settings, client::OpenAiClient& client, tools::ToolExecutor& tools,
                  std::string model) {
  settings.model = std::move(model);
  client = client::OpenAiClient(settings);
  tools = tools::ToolExecutor(settings);
}

}  // namespace kelvane::controller
