#pragma once
// A run of reading calls side by side, and the step-by-step run of a
// reply's calls (planned by `controller/tool_calls/tool_call_plan.hpp`).
// Reading calls cannot change the workspace under one another, so they skip
// the gates and their results share one write.

#include <string>
#include <vector>

#include "controller/run_context.hpp"
#include "session/record/session_event.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::controller {

struct ControllerParts;

/// Runs a reply's calls in the planned steps, one step after another: a
/// run of reading calls side by side, every other call alone (see
/// `execute_tool_call`).
void execute_planned_tool_calls(const ControllerParts& parts,
                                const std::vector<vesk_core::models::ChatToolCall>& calls,
                                const ScopeConfig& scope, std::vector<session::SessionEvent>& history,
                                RunContext& run, std::vector<std::string>& created_handle_ids);

/// Runs two or more reading calls side by side, each through an executor
/// of its own over a copy of `parts`' settings and without the gates: all
/// invocations are recorded first with one write, then the results in call
/// order with another.
void execute_parallel_read_only_tool_calls(const ControllerParts& parts,
                                           const std::vector<vesk_core::models::ChatToolCall>& calls,
                                           const session::ExecutionTrace& trace,
                                           std::vector<session::SessionEvent>& history, RunContext& run);

}  // namespace kelvane::controller
