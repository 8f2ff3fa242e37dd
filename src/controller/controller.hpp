#pragma once
// `controller::Controller`: the object through which every front end runs
// agent turns (the one-shot command, the terminal interface, the daemon's
// runs, agentic workstreams). It owns what outlives a turn
// (`ControllerParts`, `controller/controller_parts.hpp`): its own copy of
// the runtime settings, the hosted API client and the tool executor built
// from copies of them, and the assistant draft slot. Its settings change
// only through the setters, between turns; after the constructor and every
// setter that succeeds, the settings of the controller, its client and its
// executor are equal.
//
// This header is the front: it declares what the front ends call and
// names everything else only by declaration. The turn's stages live in
// `controller/turn/` and `controller/tool_calls/`, each behind a header of
// its own.
//
// Thread-safety: copies share the client's connection pool and limiter and
// the draft slot. The draft slot is the only state that several threads
// touch while a turn runs (the stream callback and an interruption); the
// setters need the controller to themselves.
//
// The controller reaches its front end only through the runtime-event
// channel and the approval interface.
//
// Uses: config, client, tools, session (records and the open-session
// handle), state, context.

#include <memory>
#include <stop_token>
#include <string>

#include "controller/runtime_event_fwd.hpp"

namespace kelvane::config {
struct RuntimeConfig;
enum class SafetyMode;
enum class ReasoningMode;
enum class InteractionMode;
}  // namespace kelvane::config
namespace kelvane::client {
class OpenAiClient;
struct ClientTuning;
}  // namespace kelvane::client
namespace kelvane::tools {
class ToolExecutor;
}
namespace kelvane::state {
class LocalState;
}
namespace kelvane::session {
class SessionHandle;
}
namespace kelvane::approval {
class ApprovalHandler;
}

namespace kelvane::controller {

class AssistantDraft;
struct ControllerParts;

class Controller {
 public:
  /// Builds the client from a copy of `config` (its errors, such as
  /// "missing required API key", are thrown unchanged and nothing else is
  /// built), then the executor over another copy; the draft slot holds none.
  /// `tuning` goes to this client and every rebuilt one (default tuning
  /// when not given).
  explicit Controller(config::RuntimeConfig config);
  Controller(config::RuntimeConfig config, client::ClientTuning tuning);
  /// A copy shares what the parts' copies share (see above); a moved-from
  /// controller stays a usable copy.
  Controller(const Controller& other);
  Controller& operator=(const Controller& other);
  ~Controller();

  const config::RuntimeConfig& config() const;
  const client::OpenAiClient& client() const;
  const tools::ToolExecutor& tools() const;
  /// The draft slot, shared with this controller's copies.
  const std::shared_ptr<AssistantDraft>& assistant_draft() const;

  // --- Setters -----------------------------------------------------------
  // Each writes its value into the settings, then rebuilds the client (a
  // new one, with an empty window of request starts) and the executor from
  // copies of them. When the client cannot be built its error is thrown
  // and the value stays in the settings while the client and the executor
  // keep their previous settings; the next setter that succeeds makes all
  // three equal again. Nothing is recorded or sent.

  void set_safety_mode(config::SafetyMode mode);
  void set_reasoning_mode(config::ReasoningMode mode);
  void set_interaction_mode(config::InteractionMode mode);
  void set_model(std::string model);

  // --- The state database ---

  /// The state database of the settings, created or migrated; its errors
  /// are thrown unchanged.
  state::LocalState local_state() const;
  /// The saved-memory block of the system prompt, within the settings'
  /// user and agent character limits. Errors are thrown, never replaced by
  /// an empty block.
  std::string memory_snapshot() const;

  // --- The turn --------------------------------------------------------------

  /// Runs one user prompt on the session (`controller/turn/prompt_run.hpp`):
  /// history, repository summary, memory and skills, then the root scope;
  /// on success the last event it sends is `TurnComplete`.
  void run_prompt(const session::SessionHandle& session, std::string prompt, const RuntimeEventSender& events,
                  approval::ApprovalHandler& approver, std::stop_token stop = {}) const;

  /// The interruption record of a turn stopped from outside
  /// (`controller/turn_records.hpp`), taking the draft from this
  /// controller's slot.
  void record_shutdown_interrupt(const session::SessionHandle& session) const;

 private:
  /// Never null.
  std::unique_ptr<ControllerParts> parts_;
};

}  // namespace kelvane::controller
