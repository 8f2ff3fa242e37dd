#pragma once
// Changing the model of a controller between turns. The controller's
// settings, its API client and its tool executor each hold their own copy
// of the settings, so a change rewrites the settings and rebuilds the two
// that depend on them.

#include <string>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "tools/tool_executor.hpp"

namespace kelvane::controller {

/// `Controller::set_model`'s body: sets the model in `settings`, then builds
/// a client from them and replaces `tools` with a fresh executor. When the
/// client cannot be built, its error is thrown and only `settings` has
/// changed: `client` and `tools` stay as they were.
void switch_model(config::RuntimeConfig& settings, client::OpenAiClient& client, tools::ToolExecutor& tools,
                  std::string model);

}  // namespace kelvane::controller
