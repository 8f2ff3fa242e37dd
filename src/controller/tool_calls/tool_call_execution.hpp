#pragma once
// One tool call of the model, from its recorded invocation to its recorded
// result: approval, the interaction-mode gate, the guards, the run itself
// and the bookkeeping, each step reported to the front end as it happens.
// Every outcome of the call is a result the model reads, a call that the
// controller's own tools refuse included; only a session that cannot take
// an event and the failures of the state database or the context store
// end the scope.

#include <string>
#include <vector>

#include "controller/run_context.hpp"
#include "session/record/session_event.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::controller {

struct ControllerParts;

/// Runs one tool call of the model alone with the controller's `parts`,
/// from its recorded invocation to its recorded result (the command's
/// output chunks and the result go to the session in one append);
/// `created_handle_ids` receives the handles it creates. A call that the
/// controller's own tools refuse (an error carrying `RefusedToolCall`) is a
/// failed result like any other. Throws only what ends the scope.
void execute_tool_call(const ControllerParts& parts, vesk_core::models::ChatToolCall call,
                       const ScopeConfig& scope, std::vector<session::SessionEvent>& history, RunContext& run,
                       std::vector<std::string>& created_handle_ids);

}  // namespace kelvane::controller
