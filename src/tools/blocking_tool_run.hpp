#pragma once
// How the executor runs the file tools: on the blocking pool, waited for
// under a time limit. A body that outlives its limit is not interrupted: the
// call reports "tool timed out" at once and the body runs to its end in the
// background, where what it writes still takes effect.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "task/wait.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::tools {

/// Thrown by a file tool whose call was stopped: a body checks between two
/// blocks of its work, so that a stopped call ends soon and its thread is
/// free again (the waiter has already answered "tool call cancelled").
void throw_if_cancelled(const std::stop_token& stop);

/// The file tools' time limit in seconds: the command time-out, but never
/// less than 30 s (0 and 10 give 30, 45 gives 45).
std::uint64_t file_tool_time_limit_secs(std::uint64_t command_timeout_secs);

/// Runs `body` on the blocking pool and waits for it until `deadline`.
/// `body` must own copies of all it uses: it may outlive this call.
/// - It ends in time: its result, or its `Error` rethrown unchanged.
/// - It throws anything else (a `Panic`, a std::exception that is not an
///   `Error`): the error "spawn_blocking panicked: {what it threw}".
/// - The deadline passes first: the failed result of `tool_name`, "tool timed
///   out" with {"timeout_secs": `timeout_secs`}.
/// - `stop` is requested first: the error "tool call cancelled".
ToolRunResult run_on_blocking_pool(const std::string& tool_name, std::function<ToolRunResult()> body,
                                   task::Deadline deadline, std::uint64_t timeout_secs, std::stop_token stop);

}  // namespace kelvane::tools
