#pragma once
// Opening the per-user state database for a command, the memory budgets
// its operations take from the settings, and the hosted-API client that
// background sync uses.

//
// Only declarations: the state, session and memory layers' headers are
// dear, and each command includes those of the ones it opens.

#include <memory>

namespace kelvane::cli {
struct Cli;
}
namespace kelvane::client {
class OpenAiClient;
}
namespace kelvane::config {
struct AppPaths;
struct RuntimeConfig;
}  // namespace kelvane::config
namespace kelvane::session {
class SessionStore;
}
namespace kelvane::state {
class LocalState;
struct MemoryBudgets;
}  // namespace kelvane::state

namespace kelvane::app {

/// The state database at `paths.state_db_path`, created and migrated as
/// needed. Throws the state layer's "create <dir>" or "open sqlite state at
/// <path>" errors.
state::LocalState local_state(const config::AppPaths& paths);

/// The session store of `paths.sessions_dir`, bound to the state database
/// (opened as `local_state` does).
session::SessionStore session_store(const config::AppPaths& paths);

/// A client for background sync built from a copy of `settings`; null when
/// it cannot be built (a blank API key, for one) or the service is a plain
/// OpenAI-compatible server (its catalogue is asked for when this process
/// has not yet). Never throws: without a client the caller carries on
/// without sync, the session local.
std::shared_ptr<const client::OpenAiClient> sync_client(const config::RuntimeConfig& settings);

/// As `sync_client`, with the settings of config.toml alone (no command
/// line, no session). Null when the file cannot be read or lacks an API key
/// or a model, or the client cannot be built.
std::shared_ptr<const client::OpenAiClient> sync_client_from_paths(const config::AppPaths& paths);

/// As `sync_client`, with the settings this process resolved from the
/// command line (`--api-key`, `--api-base-url`), the key variables and
/// config.toml, no model needed. Null without an API key or when the file
/// cannot be read or the client cannot be built.
std::shared_ptr<const client::OpenAiClient> sync_client_from_cli(const config::AppPaths& paths,
                                                                 const cli::Cli& cli);

/// The memory budgets of `settings` ("memory_user_char_limit" for the user,
/// "memory_agent_char_limit" for the agent's memory).
state::MemoryBudgets memory_budgets(const config::RuntimeConfig& settings);

}  // namespace kelvane::app
