#pragma once
// The model's context handles: payloads of a turn (a file, a span of lines,
// paths, search hits, a diff, a command's output, a summary of the session)
// saved in the session's "contexts" directory to be cited by id later,
// above all by recursive child calls. Most payloads are the details of an
// ordinary tool run through the executor, whether that tool succeeded or
// not; arguments that name no payload, and a file or span whose source
// cannot be read, are refused instead: a handle must never stand for a
// file that it does not hold.

#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "context/context_handle.hpp"
#include "controller/run_context.hpp"
#include "session/record/session_event.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::tools {
class ToolExecutor;
}

namespace kelvane::controller {

/// "create_context_handle": works out the payload of the kind the
/// arguments name (mostly by running a reading tool through `tools`, or
/// "bash" in an execute scope), stores it in the run's context store and
/// records the "context_handle_created" event. Unreadable or incomplete
/// arguments, a kind the scope may not make and a "file" or "file_span"
/// whose source cannot be read throw errors carrying `RefusedToolCall`,
/// before any handle is stored; the store and the session throw their own.
context::ContextHandleMetadata create_context_handle(const tools::ToolExecutor& tools,
                                                     const ScopeConfig& scope, RunContext& run,
                                                     const std::vector<session::SessionEvent>& events,
                                                     const nlohmann::json& arguments);

/// "list_context_handles": the metadata of every handle of the store and
/// their total size. The store's errors are thrown.
tools::ToolRunResult list_context_handles(const context::ContextStore& contexts);

/// The result the model reads for a saved context handle: its metadata
/// under "details" (the payload stays in the store).
tools::ToolRunResult created_context_handle_result(const context::ContextHandleMetadata& metadata);

}  // namespace kelvane::controller
