#pragma once
// The records that carry one user prompt through the controller: the run
// context, shared by every scope of the prompt; the parameters of one scope
// (the root scope, or a recursive child); and what a scope that ends with a
// final answer hands back.
//
// One run context lives for one prompt run. The root scope holds it, and
// lends it whole to each child scope it starts; a child runs on the same
// thread while its parent waits inside the tool call that started it, so
// the context is never used by two scopes at once and has no lock. A read
// made in a child therefore counts as a duplicate in its parent, an edit in
// a child releases the parent's sets, and every child call of the prompt
// draws on one recursion budget.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "context/context_store.hpp"
#include "controller/recursion.hpp"
#include "controller/runtime_event.hpp"
#include "controller/tool_calls/tool_call_memory.hpp"
#include "session/record/event_records.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_handle.hpp"

namespace kelvane::approval {
class ApprovalHandler;
}

namespace kelvane::controller {

/// The reply of a pass that asks for tools, kept back until the invocations
/// of its first step are recorded, so that both reach the session in one
/// append (`append_turn_events`, controller/turn_records.hpp).
struct HeldReply {
  /// Its "assistant_message" event.
  session::SessionEvent event;
  /// Sent once the event is stored, or when its read-only invocations are
  /// held back with it (`hold_read_only_invocations`).
  RuntimeEvent::AssistantMessageSaved saved;
  /// The invocations of read-only calls kept back with the reply until
  /// their results are stored, all in one append; they and the reply are
  /// then already in the scope's history and `saved` has been sent.
  std::vector<session::SessionEvent> invocations = {};
};

struct RunContext {
  /// The session's context handles ("contexts" in the session directory).
  context::ContextStore contexts;
  /// For the system prompt: the repository profile summary, the saved
  /// memory and the skills of the turn, each when there is one.
  std::optional<std::string> repo_summary;
  std::optional<std::string> memory;
  std::optional<std::string> skill_context;
  /// The run's session; copies of a handle share one session.
  session::SessionHandle session;
  /// The session's working directory (not the process's): the root of
  /// every tool call and the workspace the system prompt names.
  std::filesystem::path workspace;
  /// Every scope of the prompt sends on this sender, told apart by trace.
  RuntimeEventSender runtime_events;
  approval::ApprovalHandler& approver;
  /// The size of the session's events before this prompt, written as one
  /// compact JSON array, and their number (child scopes' included).
  std::size_t prior_history_bytes = 0;
  std::size_t prior_event_count = 0;
  /// Stopped when the turn is cancelled; every wait of the turn takes it.
  std::stop_token stop;
  // Last: they start empty, and an initialiser that throws after them
  // would leave the compiler unsure they were ever built.
  RecursionBudget recursion_budget;
  /// What the prompt's tool calls have read, run and edited, for the
  /// duplicate and premature-verification guards.
  ToolCallMemory call_memory;
  /// The reply of the pass under way while it waits for the invocations of
  /// its first step; a scope holds one only between accepting a reply and
  /// recording those invocations, so a child scope never sees its parent's.
  std::optional<HeldReply> held_reply;
};

/// The parameters of one scope, held by it for its whole run.
struct ScopeConfig {
  /// Recorded as the scope's user message.
  std::string prompt;
  /// Copied into every session event and runtime event of the scope.
  session::ExecutionTrace trace;
  /// The handles the scope was started with (none at the root).
  std::vector<std::string> context_handle_ids;
  /// "execute" at the root; an "analysis" scope is never offered writes.
  session::RecursiveCallMode mode = session::RecursiveCallMode::Execute;
  /// A recursive child: its chat history keeps events of every depth.
  bool is_child = false;
};

/// What a scope that ends with a final answer returns; a failing scope
/// throws instead and returns nothing.
struct ScopeResult {
  /// The final reply's content as the client returned it.
  std::string answer;
  /// The handles this scope's "create_context_handle" calls made, in order.
  std::vector<std::string> referenced_handle_ids;
  std::optional<std::string> finish_reason;
  bool success = true;
};

/// Throws "turn cancelled" (marked as a cancellation) when the turn was
/// stopped. A wait that a stop ends early answers as if it had failed (a
/// denial, a cancelled command); checking here keeps such an answer out of
/// the session.
void throw_if_turn_cancelled(const RunContext& run);

/// A new prompt's root trace: a fresh "tree_" id, depth 0, no call ids.
session::ExecutionTrace new_root_trace();

}  // namespace kelvane::controller
