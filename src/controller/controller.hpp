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

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "context/context_handle.hpp"
#include "context/context_store.hpp"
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
  /// own: sends `Error` with `message`, `trace` and the `causes` behind it,
  /// then appends the "error" session event (a failed append is dropped),
  /// and returns the error for the scope to end with: `message` alone, no
  /// cause. Never fails itself; a closed channel is silent.
  static Error record_error_and_fail(const session::SessionHandle& session, const RuntimeEventSender& events,
                                     std::string_view message,
                                     const std::optional<session::ExecutionTrace>& trace,
                                     std::vector<std::string> causes = {});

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
  /// creates. A call that the controller's own tools refuse (an error
  /// carrying `RefusedToolCall`) is a failed result like any other. Throws
  /// only what ends the scope.
  void execute_tool_call(vesk_core::models::ChatToolCall call, const ScopeConfig& scope,
                         std::vector<session::SessionEvent>& history, RunContext& run,
                         std::vector<std::string>& created_handle_ids) const;

  /// "create_context_handle": works out the payload of the kind the
  /// arguments name (mostly by running a reading tool, or "bash" in an
  /// execute scope), stores it in the run's context store and records the
  /// "context_handle_created" event. Unreadable or incomplete arguments, a
  /// kind the scope may not make and a "file" or "file_span" whose source
  /// cannot be read throw errors carrying `RefusedToolCall`, before any
  /// handle is stored; the store and the session throw their own.
  context::ContextHandleMetadata create_context_handle(const ScopeConfig& scope, RunContext& run,
                                                       const std::vector<session::SessionEvent>& events,
                                                       const nlohmann::json& arguments) const;

  /// "list_context_handles": the metadata of every handle of the store and
  /// their total size. The store's errors are thrown.
  static tools::ToolRunResult list_context_handles(const context::ContextStore& contexts);

  /// "search_sessions": indexes every stored session, then searches the
  /// index. Never throws; each failing step is a failed result.
  tools::ToolRunResult search_sessions_tool(const nlohmann::json& arguments) const;

  /// "recursive_call": runs a child scope over the query and the named
  /// handles within the run's recursion budget. Refusals (a named handle
  /// that cannot be loaded among them, before the call counts) and a failed
  /// child are results; unreadable arguments throw an error carrying
  /// `RefusedToolCall`, and the session's errors throw.
  tools::ToolRunResult recursive_call(const ScopeConfig& scope, const nlohmann::json& arguments,
                                      RunContext& run) const;

  /// In "rlm_auto": whether the run's history or the session's handles are
  /// large enough to be worth a recursive call. The store's errors throw.
  static bool recursion_justified(const RunContext& run);

  /// Runs a reply's calls in the planned steps, one step after another:
  /// a run of reading calls side by side, every other call alone.
  void execute_planned_tool_calls(const std::vector<vesk_core::models::ChatToolCall>& calls,
                                  const ScopeConfig& scope, std::vector<session::SessionEvent>& history,
                                  RunContext& run, std::vector<std::string>& created_handle_ids) const;

  /// Runs two or more reading calls side by side, each through an executor
  /// of its own and without the gates: every invocation is recorded first,
  /// then the results in call order with one write.
  void execute_parallel_read_only_tool_calls(const std::vector<vesk_core::models::ChatToolCall>& calls,
                                             const session::ExecutionTrace& trace,
                                             std::vector<session::SessionEvent>& history,
                                             RunContext& run) const;

 private:
  /// "suggest_memory" or "suggest_skill": stores the pending suggestion and
  /// records it. Arguments it cannot read and values the state refuses
  /// throw errors carrying `RefusedToolCall`; a database that fails throws
  /// its own.
  tools::ToolRunResult store_suggestion(const std::string& name, const nlohmann::json& arguments,
                                        const session::ExecutionTrace& trace, RunContext& run) const;

  /// The client and then the executor from the current settings.
  void rebuild_from_config();

  config::RuntimeConfig config_;
  client::ClientTuning tuning_;
  client::OpenAiClient client_;
  tools::ToolExecutor tools_;
  std::shared_ptr<AssistantDraft> assistant_draft_;
};

}  // namespace kelvane::controller
