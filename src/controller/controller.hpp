#pragma once
// `controller::Controller`: the object through which every front end runs
// agent turns (the one-shot command, the terminal interface, the daemon's
// runs, agentic workstreams). It owns what outlives a turn: its own copy of
// the runtime settings, the hosted API client and the tool executor built
// from copies of them, and the assistant draft slot. Its settings change
// only through the setters, between turns; after the constructor and every
// setter that succeeds, the settings of the controller, its client and its
// executor are equal.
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
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "controller/assistant_draft.hpp"
#include "controller/run_context.hpp"
#include "controller/runtime_event.hpp"
#include "error/error.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_handle.hpp"
#include "state/local_state.hpp"
#include "tools/tool_executor.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::controller {

class Controller {
 public:
  /// Builds the client from a copy of `config` (its errors, such as
  /// "missing required API key", are thrown unchanged and nothing else is
  /// built), then the executor over another copy; the draft slot holds none.
  /// `tuning` goes to this client and every rebuilt one.
  explicit Controller(config::RuntimeConfig config, client::ClientTuning tuning = {});

  const config::RuntimeConfig& config() const { return config_; }
  const client::OpenAiClient& client() const { return client_; }
  const tools::ToolExecutor& tools() const { return tools_; }
  /// The draft slot, shared with this controller's copies.
  const std::shared_ptr<AssistantDraft>& assistant_draft() const { return assistant_draft_; }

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

  // --- How a turn that did not end with an answer is recorded -------------
  // (turn_records.cpp)

  /// The failure record of a scope that gives up with a message of its
  /// own: sends `Error` with `message` and `trace`, then appends the
  /// "error" session event (a failed append is dropped), and returns the
  /// error for the scope to end with: `message` alone, no cause. Never
  /// fails itself; a closed channel is silent.
  static Error record_error_and_fail(const session::SessionHandle& session, const RuntimeEventSender& events,
                                     std::string_view message,
                                     const std::optional<session::ExecutionTrace>& trace);

  /// The interruption record, for a front end that stops a running turn
  /// from outside. Closes what the stopped turn left open in the log: the
  /// orphan repair's events for tool calls without a result (only when
  /// there are some), the draft streamed so far as an assistant message
  /// with the finish reason "interrupted" (only when it is not blank; the
  /// slot is emptied either way), and always a closing "turn_interrupted"
  /// naming the unanswered calls, without trace. Sends no runtime event.
  /// Throws the error of the first load or append that fails; what was
  /// appended before stays, and a failure before the draft is taken leaves
  /// it in its slot.
  void record_shutdown_interrupt(const session::SessionHandle& session) const;

  // --- The turn --------------------------------------------------------------

  /// Runs one user prompt on the session: history, repository summary,
  /// memory and skills, then the root scope; on success the last event it
  /// sends is `TurnComplete`.
  void run_prompt(const session::SessionHandle& session, std::string prompt, const RuntimeEventSender& events,
                  approval::ApprovalHandler& approver, std::stop_token stop = {}) const;

  /// Runs one scope to its final answer: model passes within the pass and
  /// time limits, repairs, tool calls. Records its own failures (see
  /// `record_error_and_fail`) before throwing them. `history` receives the
  /// events the scope records.
  ScopeResult run_scope(RunContext& run, std::vector<session::SessionEvent>& history,
                        ScopeConfig scope) const;

  /// Runs one tool call of the model alone, from its recorded invocation to
  /// its recorded result; `created_handle_ids` receives the handles it
  /// creates. Throws only what ends the scope.
  void execute_tool_call(vesk_core::models::ChatToolCall call, const ScopeConfig& scope,
                         std::vector<session::SessionEvent>& history, RunContext& run,
                         std::vector<std::string>& created_handle_ids) const;

 private:
  /// The client and then the executor from the current settings.
  void rebuild_from_config();

  config::RuntimeConfig config_;
  client::ClientTuning tuning_;
  client::OpenAiClient client_;
  tools::ToolExecutor tools_;
  std::shared_ptr<AssistantDraft> assistant_draft_;
};

}  // namespace kelvane::controller
