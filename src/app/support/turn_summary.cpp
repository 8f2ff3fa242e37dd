#include "app/support/turn_summary.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

#include "controller/tool_calls/structured_result.hpp"
#include "protocol/tool_table.hpp"
#include "repo_profile/verification_commands.hpp"
#include "text/unicode.hpp"

namespace kelvane::app {
namespace {

constexpr std::size_t kSummaryPathLimit = 8;
constexpr std::size_t kSummaryItemLimit = 5;

// The member `key` of `details`; null when `details` is no object or lacks it.
const nlohmann::json* detail_member(const nlohmann::json* details, std::string_view key) {
  if (details == nullptr || !details->is_object()) return nullptr;
  const auto found = details->find(key);
  return found == details->end() ? nullptr : &*found;
}

// "exit N" when `code` is a whole number within the signed 64-bit range.
std::optional<std::string> exit_state(const nlohmann::json* code) {
  if (code == nullptr) return std::nullopt;
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return "exit " + std::to_string(value);
  }
  if (code->is_number_integer()) return "exit " + std::to_string(code->get<std::int64_t>());
  return std::nullopt;
}

void insert_detail_path(const nlohmann::json* details, std::string_view key, std::set<std::string>& paths) {
  if (std::optional<std::string> path = detail_string(details, key)) paths.insert(std::move(*path));
}

}  // namespace

std::string format_summary_items(const std::vector<std::string>& items, std::size_t limit) {
  return repo_profile::join_limited(items, limit);
}

std::string format_command_summary(const nlohmann::json* details, std::string_view command) {
  const nlohmann::json* timed_out = detail_member(details, "timed_out");
  std::string state;
  if (timed_out != nullptr && timed_out->is_boolean() && timed_out->get<bool>()) {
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

std::optional<std::string> detail_string(const nlohmann::json* details, std::string_view key) {
  const nlohmann::json* member = detail_member(details, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(member->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void collect_tool_effects(std::string_view tool, const nlohmann::json* details,
                          std::set<std::string>& changed_paths, std::vector<std::string>& commands) {
  const protocol::ToolSpec* spec = protocol::find_tool(tool);
  if (spec == nullptr) return;
  if (spec->kind == protocol::ToolKind::Shell) {
    if (const std::optional<std::string> command = detail_string(details, "command")) {
      commands.push_back(format_command_summary(details, *command));
    }
  } else if (spec->kind == protocol::ToolKind::Write) {
    for (const std::string_view key : spec->changed_path_details) {
      if (!key.empty()) insert_detail_path(details, key, changed_paths);
    }
    if (spec->changed_path_details_list.empty()) return;
    // The patch tool reports these paths as it applied them: they are kept
    // exactly, blank ones included.
    const nlohmann::json* paths = detail_member(details, spec->changed_path_details_list);
    if (paths == nullptr || !paths->is_array()) return;
    for (const nlohmann::json& path : *paths) {
      if (path.is_string()) changed_paths.insert(path.get<std::string>());
    }
  }
}

void collect_tool_result_effects(std::string_view tool, std::string_view result_text,
                                 std::set<std::string>& changed_paths, std::vector<std::string>& commands) {
  const std::optional<nlohmann::json> details = controller::parse_tool_details(result_text);
  collect_tool_effects(tool, details ? &*details : nullptr, changed_paths, commands);
}

void CliTurnSummary::record_event(const controller::RuntimeEvent& event) {
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, controller::RuntimeEvent::UserPrompt>) {
          *this = CliTurnSummary{};
        } else if constexpr (std::is_same_v<K, controller::RuntimeEvent::ToolFinished>) {
          collect_tool_result_effects(kind.name, kind.content, changed_paths, commands);
          if (!kind.success) failed_tools.push_back(kind.name + ": " + kind.summary);
        } else if constexpr (std::is_same_v<K, controller::RuntimeEvent::ApprovalResolved>) {
          approvals.push_back((kind.approved ? "approved " : "denied ") + kind.name);
        } else if constexpr (std::is_same_v<K, controller::RuntimeEvent::CancellationResolved>) {
          cancellation = (kind.success ? "acknowledged: " : "failed: ") + kind.summary;
        }
      },
      event.value);
}

std::string CliTurnSummary::render(std::string_view status) const {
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
