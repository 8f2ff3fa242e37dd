#pragma once
// The result the model reads for a saved context handle: its metadata
// under "details" (the payload stays in the store).

#include "context/context_handle.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::controller {

tools::ToolRunResult created_context_handle_result(const context::ContextHandleMetadata& metadata);

}  // namespace kelvane::controller
