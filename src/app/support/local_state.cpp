/*
 * Opens the state database and builds the client for background sync from ready settings, from the
 * configuration file, or from the command line and file together. The two wrappers resolve their
 * settings and end in `sync_client`. All three catch whatever is thrown, log it as a best-effort
 * failure and return null, so callers must test the pointer.
 */
#include "app/support/local_state.hpp"

#include <optional>

#include "cli/cli.hpp"
#include "client/openai_client.hpp"
#include "client/service_catalog.hpp"
#include "config/app_paths.hpp"
#include "config/file_config.hpp"
#include "config/runtime_config.hpp"
#include "log/best_effort.hpp"
#include "model_catalog/model_catalog.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"
#include "state/memory_store.hpp"

namespace kelvane::app {

state::LocalState local_state(const config::AppPaths& paths) {
  return state::LocalState::open(paths.state_db_path);
}

session::SessionStore session_store(const config::AppPaths& paths) {
  return session::SessionStore(paths.sessions_dir, local_state(paths));
}

std::shared_ptr<const client::OpenAiClient> sync_client(const config::RuntimeConfig& settings) {
  std::shared_ptr<const client::OpenAiClient> client;
  try {
    client = std::make_shared<const client::OpenAiClient>(settings);
  } catch (...) {
    log::best_effort_failed("kelvane::app", "create sync client");
    return nullptr;
  }
  // Only the hosted service keeps sessions: a plain OpenAI-compatible
  // server is never asked to register, sync or resume one. The catalogue
  // tells them apart (asked once per process; a failure to ask leaves the
  // service taken as the hosted one, as before it answered).
  if (client::known_service_kind(client->base_url()) == client::ServiceKind::Unknown) {
    // The returned catalogue is dropped: the call is made for the service kind learned from it,
    // which the plain-service test below relies on.
    try {
      (void)client->service_catalog();
    } catch (...) {
      log::best_effort_failed("kelvane::app", "ask the service catalogue");
    }
  }
  if (client::is_plain_service(client->base_url())) return nullptr;
  return client;
}

std::shared_ptr<const client::OpenAiClient> sync_client_from_paths(const config::AppPaths& paths) {
  // Loading and resolving the settings happen before `sync_client` is entered, outside its own
  // handlers, so they need this one.
  try {
    return sync_client(
        config::resolve_runtime_config(paths, config::load_file_config(paths), {}, std::nullopt));
  } catch (...) {
    log::best_effort_failed("kelvane::app", "create sync client from configuration");
    return nullptr;
  }
}

std::shared_ptr<const client::OpenAiClient> sync_client_from_cli(const config::AppPaths& paths,
                                                                 const cli::Cli& cli) {
  try {
    config::RuntimeConfigInputs inputs =
        config::resolve_settings(paths, config::load_file_config(paths), cli.overrides, std::nullopt);
    // A missing key is an ordinary case here, so it returns before a client is tried and logs no
    // failure.
    if (inputs.sources.of(&config::FileConfig::api_key) == config::SettingSource::Unset) return nullptr;
    // Finalizing needs some model name, but sync does not depend on which, so a placeholder fills
    // the gap. The name is copied out before `inputs` is moved from.
    std::string model = inputs.model.value_or(std::string(model_catalog::kCatalogPlaceholderModel));
    return sync_client(config::finalize_runtime_config(std::move(inputs), std::move(model)));
  } catch (...) {
    log::best_effort_failed("kelvane::app", "create sync client from settings");
    return nullptr;
  }
}

state::MemoryBudgets memory_budgets(const config::RuntimeConfig& settings) {
  return {.user = settings.memory_user_char_limit, .memory = settings.memory_agent_char_limit};
}

}  // namespace kelvane::app
