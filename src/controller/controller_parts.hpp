#pragma once
// What a controller owns and the stages of its turns read: the settings,
// the hosted API client and the tool executor built from copies of them,
// and the assistant draft slot. `Controller` holds one; every stage of a
// turn (`controller/turn/`, `controller/tool_calls/`) borrows it read-only
// for the length of the turn.
//
// Copies share the client's connection pool and limiter and the draft slot.

#include <memory>
#include <string>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "controller/assistant_draft.hpp"
#include "tools/tool_executor.hpp"

namespace kelvane::state {
class LocalState;
}

namespace kelvane::session {
class SessionHandle;
}

namespace kelvane::controller {

struct ControllerParts {
  /// Builds the client from a copy of `config` (its errors are thrown
  /// unchanged and nothing else is built), then the executor over another
  /// copy; the draft slot holds none.
  ControllerParts(config::RuntimeConfig config, client::ClientTuning tuning);

  /// The client and then the executor from the current settings; when the
  /// client cannot be built its error is thrown and both stay as they were.
  void rebuild_from_config();

  config::RuntimeConfig config;
  client::ClientTuning tuning;
  client::OpenAiClient client;
  tools::ToolExecutor tools;
  std::shared_ptr<AssistantDraft> assistant_draft;
};

/// The state database of `settings`, created or migrated; its errors are
/// thrown unchanged.
state::LocalState open_local_state(const config::RuntimeConfig& settings);

/// The saved-memory block of the system prompt, within the user and agent
/// character limits of `settings`. Errors are thrown, never replaced by an
/// empty block.
std::string memory_snapshot(const config::RuntimeConfig& settings);

/// As `memory_snapshot`, read through `session`'s open state handle when it
/// is the database of `settings` (no second open and migration per turn),
/// else through a newly opened one.
std::string memory_snapshot(const config::RuntimeConfig& settings, const session::SessionHandle& session);

}  // namespace kelvane::controller
