/*
 * Collects what happened since the last user prompt and renders it as six labelled lines.
 * `record_event` takes the runtime events one by one; a finished tool's result text is parsed for
 * its details, and the tool table decides whether these add a command or changed paths. Paths are
 * held in a set, so they come out sorted and without duplicates, while commands, failures and
 * approvals keep their order of arrival and their repeats.
 */
#include "app/support/turn_summary.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

#include "controller/tool_calls/structured_result.hpp"
#include "json/nlohmann_bridge.hpp"
#include "protocol/tool_table.hpp"
#include "repo_profile/verification_commands.hpp"
#include "text/unicode.hpp"

namespace kelvane::app {
namespace {

constexpr std::size_t kSummaryPathLimit = 8;
constexpr std::size_t kSummaryItemLimit = 5;

// The member `key` of `details`; null when `details` is no object or lacks it.
const nlohmann::json* detail_member(const nlohmann::json* details, std::string_view key) {
  return details == nullptr ? nullptr : json::find_member(*details, key);
}

// "exit N" when `code` is a whole number within the signed 64-bit range.
std::optional<std::string> exit_state(const nlohmann::json* code) {
  if (code == nullptr) return std::nullopt;
  // A missing code, a fraction or a string gives no state, and the caller then falls back to
  // "completed".
  const std::optional<std::int64_t> value = json::int64_of(*code);
  if (!value) return std::nullopt;
  return "exit " + std::to_string(*value);
}

void insert_detail_path(const nlohmann::json* details, std::string_view key, std::set<std::string>& paths) {
  if (std::optional<std::string> path = detail_string(details, key)) paths.insert(std::move(*path));
}

}  // namespace

std::string format_summary_items(const std::vector<std::string>& items, std::size_t limit) {
  return repo_profile::join_limited(items, limit);
}

// For "make test" with exit code 2 and risk "low" this gives "make test (exit 2, low)". With
// neither detail present it gives "make test (completed)".
std::string format_command_summary(const nlohmann::json* details, std::string_view command) {
  const nlohmann::json* timed_out = detail_member(details, "timed_out");
  std::string state;
  // A timeout outranks an exit code, which is then not shown. A `timed_out` that is not a boolean
  // counts as false.
  if (timed_out != nullptr && json::bool_of(*timed_out).value_or(false)) {
    state = "timed out";
  } else {
    state = exit_state(detail_member(details, "exit_code")).value_or("completed");
  }
  std::string out(command);
  out += " (" + state;
  if (const std::optional<std::string> risk = detail_string(details, "risk")) out += ", " + *risk;
  out += ")";
  return out;
}

// Absent, not a string and blank all come back as nullopt, so callers need one test. A value of "
// src/a.cpp " comes back as "src/a.cpp".
std::optional<std::string> detail_string(const nlohmann::json* details, std::string_view key) {
  const nlohmann::json* member = detail_member(details, key);
  const std::string* value = member == nullptr ? nullptr : json::string_of(*member);
  if (value == nullptr) return std::nullopt;
  // A view into the JSON string, which is why the return below makes a copy.
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void collect_tool_effects(std::string_view tool, const nlohmann::json* details,
                          std::set<std::string>& changed_paths, std::vector<std::string>& commands) {
  const protocol::ToolSpec* spec = protocol::find_tool(tool);
  // A tool missing from the table adds no command or path, though `record_event` still lists it if
  // it failed.
  if (spec == nullptr) return;
  if (spec->kind == protocol::ToolKind::Shell) {
    if (const std::optional<std::string> command = detail_string(details, "command")) {
      commands.push_back(format_command_summary(details, *command));
    }
  } else if (spec->kind == protocol::ToolKind::Write) {
    for (const std::string_view key : spec->changed_path_details) {
      // An empty key in the table names no detail and is passed over.
      if (!key.empty()) insert_detail_path(details, key, changed_paths);
    }
    if (spec->changed_path_details_list.empty()) return;
    // The patch tool reports these paths as it applied them: they are kept
    // exactly, blank ones included.
    const nlohmann::json* paths = detail_member(details, spec->changed_path_details_list);
    if (paths == nullptr) return;
    for (const nlohmann::json* path : json::elements_of(*paths)) {
      // Elements that are not strings are skipped one at a time, without dropping the rest of the
      // list.
      if (const std::string* value = json::string_of(*path)) changed_paths.insert(*value);
    }
  }
}

void collect_tool_result_effects(std::string_view tool, std::string_view result_text,
                                 std::set<std::string>& changed_paths, std::vector<std::string>& commands) {
  // A result without details reads as an empty object: no member is found
  // in either.
  const json::Data details = controller::tool_details_or_empty(result_text);
  // `details` has to live until this call returns, as it is passed by pointer; what gets collected
  // are copies, so nothing refers to it afterwards.
  collect_tool_effects(tool, &*details, changed_paths, commands);
}

void CliTurnSummary::record_event(const controller::RuntimeEvent& event) {
  // Four kinds matter; looking each up costs far less to compile than a
  // visit over every kind.
  using E = controller::RuntimeEvent;
  // Assigning a fresh summary clears every list and the cancellation together, so nothing of the
  // previous turn carries over.
  if (std::holds_alternative<E::UserPrompt>(event.value)) {
    *this = CliTurnSummary{};
  } else if (const auto* tool = std::get_if<E::ToolFinished>(&event.value)) {
    // Runs before success is looked at, so a failed shell command can appear both under commands
    // and under failed tools.
    collect_tool_result_effects(tool->name, tool->content, changed_paths, commands);
    if (!tool->success) failed_tools.push_back(tool->name + ": " + tool->summary);
  } else if (const auto* approval = std::get_if<E::ApprovalResolved>(&event.value)) {
    // The parentheses are needed: `+` binds tighter than `?:`, and without them the name would be
    // joined to "denied " only.
    approvals.push_back((approval->approved ? "approved " : "denied ") + approval->name);
  } else if (const auto* cancel = std::get_if<E::CancellationResolved>(&event.value)) {
    // Overwrites rather than appends, so the last cancellation of the turn is the one shown.
    cancellation = (cancel->success ? "acknowledged: " : "failed: ") + cancel->summary;
  }
}

std::string CliTurnSummary::render(std::string_view status) const {
  // The copy keeps the set's sorted order, so the paths are listed by name and not in the order
  // they were changed.
  const std::vector<std::string> paths(changed_paths.begin(), changed_paths.end());
  std::string out = "Status: ";
  out += status;
  out += "\nChanged paths: " + format_summary_items(paths, kSummaryPathLimit);
  out += "\nCommands: " + format_summary_items(commands, kSummaryItemLimit);
  out += "\nFailed tools: " + format_summary_items(failed_tools, kSummaryItemLimit);
  out += "\nApprovals: " + format_summary_items(approvals, kSummaryItemLimit);
  out += "\nCancellation: " + cancellation.value_or("none");
  return out;
}

}  // namespace kelvane::app
