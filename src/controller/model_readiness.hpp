#pragma once
// Before a scope sends its first model request: is the selected model
// offered by the hosted catalogue, and can it take part in a tool-calling
// chat? A refusal is one complete message telling the user what to do:
// which models would work now and, when the repository has one, which local
// fallback script exists. The catalogue is the one this process learned
// (`OpenAiClient::service_catalog`); a plain OpenAI-compatible server's is
// advisory, so a model it does not list goes on as configured.

#include <filesystem>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "config/runtime_config.hpp"
#include "protocol/model_catalog.hpp"

namespace kelvane::client {
class OpenAiClient;
}

namespace kelvane::controller {

/// The catalogue as the check reads it: the agent capabilities, or the
/// plain model list when the service does not offer them (404, 405) or
/// lists none there, asked once per process. Failures are the client's
/// (transport, status, parse).
std::vector<protocol::ModelSummary> load_readiness_catalog(const client::OpenAiClient& client,
                                                           std::stop_token stop = {});

/// Succeeds when `model` (compared byte for byte) is in the public
/// catalogue and can chat with tools; it need not have capacity now.
/// Otherwise throws an `Error` whose only message is the guidance. Reads the
/// file system only to find `scripts/kelvane-local.sh` in `workspace` or
/// above it.
void ensure_model_catalog_supports_prompt(std::string_view model,
                                          std::span<const protocol::ModelSummary> catalogue,
                                          std::string_view api_base_url,
                                          const std::filesystem::path& workspace);

/// The readiness preflight of a scope (`Controller::
/// ensure_selected_model_ready_for_prompt`): loads the catalogue through
/// `client` (a failure under "load model catalog for Kelvane readiness
/// preflight") and checks the `model` of `settings` against it, naming
/// the `api_base_url` of `settings` as configured.
void check_selected_model_ready(const client::OpenAiClient& client, const config::RuntimeConfig& settings,
                                const std::filesystem::path& workspace, std::stop_token stop = {});

}  // namespace kelvane::controller
