/*
 * Turns tool calls, tool results and verification runs into transcript entries by composing a
 * title and a body and then filling the optional fields. The titles matter beyond display, since
 * an entry's kind is later derived from them. The protocol's tool table decides which argument or
 * result field holds a patch, so no tool name is tested here. No state is kept between calls.
 */
#include "tui/transcript/entry_builders.hpp"

#include <utility>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/pretty.hpp"
#include "protocol/tool_table.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace kelvane::tui {

namespace {

// Output of white space alone also reads "(empty)", so a heading in the verification body never
// stands over nothing.
std::string output_or_empty_mark(std::string_view output) {
  const std::string_view trimmed = text::trim(output);
  return trimmed.empty() ? std::string("(empty)") : std::string(trimmed);
}

}  // namespace

std::string pretty_json_text(const nlohmann::json& value) {
  return json::pretty_from_compact(json::dump_compact(value));
}

std::optional<json::Data> parse_json_text(std::string_view text) {
  std::optional<json::Value> parsed = json::parse_if_valid(text);
  if (!parsed) return std::nullopt;
  return json::to_data(std::move(*parsed));
}

std::optional<std::string> tool_call_diff(std::string_view name, const nlohmann::json& arguments) {
  const protocol::ToolSpec* tool = protocol::find_tool(name);
  if (tool == nullptr || tool->patch_argument.empty()) return std::nullopt;
  // Without a list name in the table, the tool carries one patch as a direct argument, which is
  // returned untrimmed.
  if (tool->changed_path_list.empty()) {
    if (const std::string* patch = json::string_member(arguments, tool->patch_argument)) return *patch;
    return std::nullopt;
  }
  const nlohmann::json* patches = json::find_member(arguments, tool->changed_path_list);
  if (patches == nullptr || !json::is_array(*patches)) return std::nullopt;
  std::vector<std::string> pieces;
  for (const nlohmann::json* element : json::elements_of(*patches)) {
    const std::string* patch = json::string_member(*element, tool->patch_argument);
    // Elements without a patch string are passed over; one that has a patch but no path is kept
    // under "unknown path".
    if (!patch) continue;
    const std::string* path = json::string_member(*element, "path");
    pieces.push_back("Patch for " + (path ? *path : std::string("unknown path")) + "\n" + *patch);
  }
  // An empty list, or one without patches, joins to an empty text and so gives no diff.
  return into_non_empty_string(text::join(pieces, "\n\n"));
}

TranscriptEntry tool_request_entry(const std::vector<session::ToolCallRecord>& tool_calls,
                                   const std::optional<session::ExecutionTrace>& trace) {
  std::vector<std::string> blocks;
  std::vector<std::string> diffs;
  for (const auto& call : tool_calls) {
    blocks.push_back(call.name + "\n" + pretty_json_text(call.arguments));
    if (auto diff = tool_call_diff(call.name, call.arguments)) diffs.push_back(std::move(*diff));
  }
  TranscriptEntry entry = plain_entry("Assistant tool request", text::join(blocks, "\n\n"));
  for (const auto& call : tool_calls) entry.tool_names.push_back(call.name);
  entry.diff = into_non_empty_string(text::join(diffs, "\n\n"));
  entry.trace = trace;
  return entry;
}

TranscriptEntry tool_result_entry(std::string_view name, bool success, std::string_view content,
                                  const std::optional<session::ExecutionTrace>& trace) {
  // Must outlive `details`, which points into it. Content that is no JSON object leaves `details`
  // null, and the body then shows the raw content.
  const std::optional<json::Data> parsed = parse_json_text(content);
  const nlohmann::json* details = nullptr;
  // The fallback for a result that brings no summary string of its own.
  std::string summary = success ? "tool completed" : "tool failed";
  if (parsed && json::is_object(*parsed)) {
    if (const std::string* given = json::string_member(*parsed, "summary")) summary = *given;
    details = json::find_member(*parsed, "details");
  }
  TranscriptEntry entry;
  entry.title = "Tool result (" + std::string(name) + ")";
  entry.body = "Summary: " + summary + "\n\n" + (details ? pretty_json_text(*details) : std::string(content));
  if (details) {
    // Only a tool whose table row names a diff detail can fill the diff here; other results keep
    // it absent.
    if (const protocol::ToolSpec* tool = protocol::find_tool(name);
        tool && !tool->result_diff_detail.empty()) {
      if (const std::string* diff_text = json::string_member(*details, tool->result_diff_detail))
        entry.diff = *diff_text;
    }
    if (const nlohmann::json* ids = json::find_member(*details, "referenced_handle_ids")) {
      for (std::string& id : json::string_elements(*ids)) entry.handle_ids.push_back(std::move(id));
    }
  }
  entry.trace = trace;
  return entry;
}

TranscriptEntry verification_transcript_entry(const repo_profile::VerificationRun& run) {
  // A run may have ended without an exit code; the title below follows `run.success`, not this
  // value.
  const std::string result = run.exit_code ? "exit " + std::to_string(*run.exit_code) : "no exit code";
  std::string body = "Command: " + run.command;
  body += "\nResult: " + result;
  body += "\nDuration: " + std::to_string(run.duration_ms) + " ms";
  body += "\n\nSTDOUT\n" + output_or_empty_mark(run.stdout_summary);
  body += "\n\nSTDERR\n" + output_or_empty_mark(run.stderr_summary);
  return plain_entry(run.success ? "Verification passed" : "Verification failed", std::move(body));
}

}  // namespace kelvane::tui
