#pragma once
// The transcript entries built alike from a running turn and from a stored
// session: a tool request, a tool result and a verification run. None of
// them fails: every input gives an entry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/record/event_records.hpp"
#include "session/record/verification_run.hpp"
#include "tui/transcript_entry.hpp"

namespace kelvane::tui {

/// "Assistant tool request": each call's name and its arguments as pretty
/// JSON (keys sorted), separated by blank lines; the diff gathers the
/// patches the calls carry.
TranscriptEntry tool_request_entry(const std::vector<session::ToolCallRecord>& tool_calls,
                                   const std::optional<session::ExecutionTrace>& trace);

/// The patch text an apply_patch or apply_multi_patch call carries;
/// nothing for any other tool.
std::optional<std::string> tool_call_diff(std::string_view name, const nlohmann::json& arguments);

/// "Tool result ({name})": "Summary: …", a blank line, then the result's
/// details as pretty JSON (or the raw content when it is not JSON). A
/// git_diff result's stdout becomes the diff; referenced handle ids are
/// linked.
TranscriptEntry tool_result_entry(std::string_view name, bool success, std::string_view content,
                                  const std::optional<session::ExecutionTrace>& trace);

/// "Verification passed" or "Verification failed" with the command, its
/// result, duration and both outputs.
TranscriptEntry verification_transcript_entry(const repo_profile::VerificationRun& run);

}  // namespace kelvane::tui
