#pragma once
// A tool call awaiting approval, and the texts by which a front end shows it:
// a summary, a risk label, the main target, the likely impact and a detail
// text. The approval module sits beside the tools and knows nothing of
// their bodies: the labels are decided from the tool's row of the tool
// table (protocol/tool_table.hpp) and the arguments alone.

#include <optional>
#include <string>
#include <string_view>

#include "json/data.hpp"

namespace kelvane::approval {

/// A plain value, copied freely; every operation is pure and never fails.
struct ApprovalRequest {
  /// The id of the model's tool call.
  std::string call_id;
  std::string tool_name;
  /// The call's arguments parsed from its argument text, or that text as a
  /// JSON string when it is not valid JSON.
  json::Data arguments;

  /// The tool name, a blank and the arguments as pretty JSON (several lines
  /// for a non-empty object).
  std::string summary() const;
  /// "read-only", "writes files", "runs shell", "risky shell" or
  /// "recursive child".
  std::string_view risk_label() const;
  /// One sentence on what the call may do.
  std::string_view likely_impact() const;
  /// The first of the arguments "command", "path", "paths" (strings joined
  /// with ", "), "query", "pattern" and "kind" that gives a non-empty text.
  std::optional<std::string> primary_target() const;
  /// "Tool: …\nRisk: …\nTarget: …\nImpact: …\n\nArguments:\n" and the
  /// arguments as pretty JSON.
  std::string detail_text() const;
  /// As `detail_text`, for reading before deciding: a command, patch or
  /// file content among the arguments (a "command", "patch" or "content"
  /// string at any depth, or its place in the array form of "bash",
  /// "apply_patch" and "write_file") is written out as its own text, line
  /// breaks and all, after the other arguments, under its name ("command:",
  /// "patches[0].patch:", "content:"), instead of as an escaped JSON
  /// string. The same text as `detail_text` when there is none.
  std::string readable_detail_text() const;

 private:
  /// The lines of the detail text before the arguments, up to and with
  /// "Arguments:\n".
  std::string detail_heading() const;
};

}  // namespace kelvane::approval
