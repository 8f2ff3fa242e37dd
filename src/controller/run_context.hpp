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
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "context/context_store.hpp"
#include "controller/recursion.hpp"
#include "controller/runtime_event.hpp"
#include "session/record/event_records.hpp"
#include "session/store/session_handle.hpp"

namespace kelvane::approval {
class ApprovalHandler;
}

namespace kelvane::controller {

struct RunContext {
  /// The session's context handles ("contexts" in the session directory).
  context::ContextStore contexts;
  RecursionBudget recursion_budget;
  /// Trimmed shell commands that succeeded since the last edit and were not
  /// judged to change the workspace.
  std::set<std::string, std::less<>> seen_bash_commands;
  /// Keys ("{tool}:{arguments as compact JSON}") of reads that succeeded
  /// since the last edit.
  std::set<std::string, std::less<>> completed_read_calls;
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
  /// A read-only inspection has succeeded in this prompt.
  bool inspected_workspace = false;
  /// A file edit has succeeded in this prompt.
  bool edited_workspace = false;
  /// Stopped when the turn is cancelled; every wait of the turn takes it.
  std::stop_token stop;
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

/// A new prompt's root trace: a fresh "tree_" id, depth 0, no call ids.
session::ExecutionTrace new_root_trace();

}  // namespace kelvane::controller
