#pragma once
// The transcript entries built alike from a running turn and from a stored
// session: a tool request, a tool result and a verification run. None of
// them fails: every input gives an entry.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/data.hpp"
#include "session/record/event_records.hpp"
#include "session/record/verification_run.hpp"
#include "tui/transcript/transcript_entry.hpp"

namespace kelvane::tui {

/// `value` with two-space indentation and keys in ascending byte order, in
/// the program's own escaping; never throws.
std::string pretty_json_text(const nlohmann::json& value);

/// The JSON value `text` holds (nesting depth bounded), or nothing when it
/// holds none.
std::optional<json::Data> parse_json_text(std::string_view text);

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
