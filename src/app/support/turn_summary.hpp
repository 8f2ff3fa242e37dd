#pragma once
// The summary of one agent turn that the one-shot run prints and stores when
// the turn completes: which files the turn changed, which shell commands it
// ran, which tool calls failed, what was approved or denied and how a
// cancellation ended. The session audit lists its items the same way
// (`format_summary_items`, `format_command_summary`,
// `collect_tool_effects`).

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controller/runtime_event.hpp"

namespace kelvane::app {

struct CliTurnSummary {
  std::set<std::string> changed_paths;  // sorted, no duplicates
  std::vector<std::string> commands;    // arrival order
  std::vector<std::string> failed_tools;
  std::vector<std::string> approvals;
  /// The last cancellation outcome of the turn.
  std::optional<std::string> cancellation;

  /// Folds `event` in: a user prompt starts the summary afresh; finished
  /// tool calls, resolved approvals and cancellations add to it; every other
  /// kind changes nothing.
  void record_event(const controller::RuntimeEvent& event);
  /// The six lines "Status: ", "Changed paths: ", "Commands: ",
  /// "Failed tools: ", "Approvals: " and "Cancellation: ", joined by line
  /// feeds, with no line feed after the last.
  std::string render(std::string_view status) const;
};

/// "none" for no `items`; otherwise the first `limit` items joined by ", ",
/// and ", ... N more" when N items are left over.
std::string format_summary_items(const std::vector<std::string>& items, std::size_t limit);

/// `command` with how it ended: "cmd (timed out)", "cmd (exit 2)" or
/// "cmd (completed)", with the details' "risk" after the state when it has
/// one ("cmd (exit 0, <risk>)").
/// `details`: the details object, or null when there is none.
std::string format_command_summary(const nlohmann::json* details, std::string_view command);

/// The member `key` of `details`, trimmed, when it is a string that is not
/// blank; nothing otherwise (also for null or non-object `details`).
std::optional<std::string> detail_string(const nlohmann::json* details, std::string_view key);

/// Adds what the details of a finished call of `tool` say it did: the
/// formatted command of the shell tool to `commands`, the paths that a
/// writing tool's details name (its changed-path details in the tool table)
/// to `changed_paths`. Null `details` adds nothing.
void collect_tool_effects(std::string_view tool, const nlohmann::json* details,
                          std::set<std::string>& changed_paths, std::vector<std::string>& commands);
/// `collect_tool_effects` for the details in the result text of a finished
/// call of `tool` (none when the text holds none).
void collect_tool_result_effects(std::string_view tool, std::string_view result_text,
                                 std::set<std::string>& changed_paths, std::vector<std::string>& commands);

}  // namespace kelvane::app
