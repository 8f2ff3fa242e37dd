#pragma once
// "recursive_call": a narrowed subtask handed to a child scope that sees
// only its query and the context handles it names. The child runs the same
// turn loop on the same thread, nested in the parent's tool call, with the
// parent's run context; the parent reads a short summary of its answer.

#include <nlohmann/json_fwd.hpp>

#include "controller/run_context.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::controller {

struct ControllerParts;

/// "recursive_call": runs a child scope over the query and the named
/// handles within the run's recursion budget, with the controller's
/// `parts`. Refusals (a named handle that cannot be loaded among them,
/// before the call counts) and a failed child are results; unreadable
/// arguments throw an error carrying `RefusedToolCall`, and the session's
/// errors throw.
tools::ToolRunResult recursive_call(const ControllerParts& parts, const ScopeConfig& scope,
                                    const nlohmann::json& arguments, RunContext& run);

/// In "rlm_auto": whether the run's history or the session's handles are
/// large enough to be worth a recursive call. The store's errors throw.
bool recursion_justified(const RunContext& run);

}  // namespace kelvane::controller
