#pragma once
// One scope of a turn: the user message, the readiness check, then model
// passes until the model answers without tool calls. A pass streams one
// reply; a malformed, empty or source-pasting reply is asked for again (at
// most twice per pass) with a repair message after the history; an accepted
// reply is saved and its tool calls run before the next pass. A reply that
// asks for tools is saved together with the invocations of its first step,
// in one append.

#include <vector>

#include "controller/run_context.hpp"
#include "session/record/session_event.hpp"

namespace kelvane::controller {

struct ControllerParts;

/// Runs one scope to its final answer with the controller's `parts`: model
/// passes within the pass and time limits, repairs, tool calls. Records its
/// own failures (see `record_error_and_fail`) before throwing them.
/// `history` receives the events the scope records.
ScopeResult run_scope(const ControllerParts& parts, RunContext& run,
                      std::vector<session::SessionEvent>& history, ScopeConfig scope);

}  // namespace kelvane::controller
