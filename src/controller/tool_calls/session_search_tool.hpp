#pragma once
// "search_sessions": the model looks up what was said and done in earlier
// sessions (and this one) through the full-text index. Every session on
// disk is handed to the index first, so that sessions written by other
// processes are found too. Each problem is a failed result for the model.

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_result.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}

namespace kelvane::controller {

/// "search_sessions": indexes every stored session under the sessions
/// directory of `settings` into its state database, then searches the
/// index. Never throws; each failing step is a failed result.
tools::ToolRunResult search_sessions_tool(const config::RuntimeConfig& settings,
                                          const nlohmann::json& arguments);

}  // namespace kelvane::controller
