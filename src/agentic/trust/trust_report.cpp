/*
 * Builds a trust report along two routes that begin with the same fresh id and time and end in the
 * same settling step, which derives the score from what was gathered. One route folds a run's
 * workstream reports and code map together; the other walks a session's events in order and uses
 * the tool table to sort tool calls into commands, inspected paths and changed paths. Changed
 * paths gather in ordered sets and so come out sorted and without repeats, while commands and risk
 * reasons are appended as they are met. Settling has to come last, because it reads whether those
 * lists are empty.
 */
#include "agentic/trust/trust_report.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "agentic/agentic.hpp"
#include "agentic/worker/workstream_report.hpp"
#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "protocol/tool_table.hpp"

namespace kelvane::agentic {
namespace {

using TrustEvent = session::SessionEvent;

/// The string argument `key` of a tool call, if it is one.
const std::string* string_argument(const nlohmann::json& arguments, std::string_view key) {
  return json::string_member(arguments, key);
}

/// The paths of the files a writing tool call changes: the "path" of each
/// entry of the tool's list of changed paths (as the patch tool that takes
/// several writes them); for the others its "path", or its "from" when it
/// has no "path" key at all (a rename).
std::vector<std::string> changed_paths_of(const protocol::ToolSpec& tool, const nlohmann::json& arguments) {
  std::vector<std::string> paths;
  // A tool that names a list is judged by that list alone. When the arguments lack it, the result
  // is empty and "path" is not tried instead.
  if (!tool.changed_path_list.empty()) {
    const nlohmann::json* list = json::find_member(arguments, tool.changed_path_list);
    if (list == nullptr) return paths;
    for (const nlohmann::json* entry : json::elements_of(*list)) {
      if (const std::string* path = string_argument(*entry, "path")) paths.push_back(*path);
    }
    return paths;
  }
  // The presence of the key decides, not its type: with a number under "path" and a string under
  // "from", nothing is returned.
  const bool has_path = json::find_member(arguments, "path") != nullptr;
  if (const std::string* path = string_argument(arguments, has_path ? "path" : "from"))
    paths.push_back(*path);
  return paths;
}

/// A call whose changed paths count as changed files: a directory made is
/// not a file changed.
const protocol::ToolSpec* file_changing_tool(std::string_view name) {
  const protocol::ToolSpec* tool = protocol::find_tool(name);
  return tool != nullptr && tool->kind == protocol::ToolKind::Write && tool->changes_files ? tool : nullptr;
}

/// The path a reading call inspects, if it has one.
const std::string* inspected_path_of(std::string_view name, const nlohmann::json& arguments) {
  const protocol::ToolSpec* tool = protocol::find_tool(name);
  if (tool == nullptr || tool->inspected_path_argument.empty()) return nullptr;
  return string_argument(arguments, tool->inspected_path_argument);
}

TrustReport new_trust_report() {
  TrustReport report;
  report.id = ids::new_id(ids::prefix::kTrustReport);
  report.generated_at = time::now_utc();
  return report;
}

void settle_trust(TrustReport& report, std::string_view unresolved) {
  // Both lists must be filled before this point, since a reason or path added later would no
  // longer move the score.
  report.score = std::string(
      trust_score(report.verification_passed, !report.risk_reasons.empty(), !report.files_changed.empty()));
  if (!report.verification_passed) report.unresolved_assumptions.emplace_back(unresolved);
}

}  // namespace

std::string_view trust_score(bool verification_passed, bool any_risk, bool any_change) {
  // The order of the checks makes missing verification outrank the rest: (false, false, true) is
  // "red", while (true, false, false) is "yellow" for want of a change.
  if (!verification_passed) return "red";
  if (any_risk || !any_change) return "yellow";
  return "green";
}

TrustReport build_trust_report_from_workstreams(const std::vector<WorkstreamReport>& workstreams,
                                                const CodeMapReport& code_map) {
  TrustReport report = new_trust_report();
  std::set<std::string> changed;
  for (const WorkstreamReport& workstream : workstreams) {
    for (const repo_profile::VerificationRun& run : workstream.verification_runs) {
      // A workstream that failed first and passed after its repair counts.
      if (run.success) report.verification_passed = true;
      // Added for failed runs too, so the list shows what was tried and not just what passed.
      report.commands_run.push_back(run.command);
    }
    for (const ChangedFile& file : workstream.changed_files) changed.insert(file.path);
    report.risk_reasons.insert(report.risk_reasons.end(), workstream.risk_reasons.begin(),
                               workstream.risk_reasons.end());
  }
  // The clamp keeps the end iterator below within the sample: 12 sampled files give 12, 45 give
  // 30. They keep the sample's order.
  const std::size_t inspected = std::min(code_map.files_sampled.size(), kTrustInspectedFiles);
  report.files_inspected.assign(code_map.files_sampled.begin(),
                                code_map.files_sampled.begin() + static_cast<std::ptrdiff_t>(inspected));
  report.files_changed.assign(changed.begin(), changed.end());
  settle_trust(report, kNoWorkerPassed);
  return report;
}

TrustReport build_trust_report_from_session(const std::vector<session::SessionEvent>& events) {
  TrustReport report = new_trust_report();
  std::set<std::string> inspected;
  std::set<std::string> changed;
  for (const TrustEvent& event : events) {
    if (const auto* call = std::get_if<TrustEvent::ToolInvocation>(&event.value)) {
      // A call lands in at most one branch. A shell call without a string "command" is dropped
      // here and not tested for paths.
      if (protocol::tool_kind(call->name) == protocol::ToolKind::Shell) {
        if (const std::string* command = string_argument(call->arguments, "command")) {
          report.commands_run.push_back(*command);
        }
      } else if (const std::string* path = inspected_path_of(call->name, call->arguments)) {
        inspected.insert(*path);
      } else if (const protocol::ToolSpec* tool = file_changing_tool(call->name)) {
        for (std::string& path : changed_paths_of(*tool, call->arguments)) changed.insert(std::move(path));
      }
    } else if (const auto* approval = std::get_if<TrustEvent::ApprovalResolved>(&event.value)) {
      if (!approval->approved)
        report.risk_reasons.push_back("approval denied: " + first_line(approval->detail));
    } else if (const auto* run = std::get_if<TrustEvent::VerificationRun>(&event.value)) {
      report.commands_run.push_back(run->run.command);
      // Assigned, not or-ed as in the workstream route: a pass followed by a failure ends as not
      // passed.
      report.verification_passed = run->run.success;
    } else if (const auto* update = std::get_if<TrustEvent::AgenticWorkstreamUpdated>(&event.value)) {
      // A later "merged" update adds nothing but also takes nothing back, so a reason from an
      // earlier update of the same workstream stays and holds the score below "green".
      if (update->status != "merged") report.risk_reasons.push_back(update->summary);
    }
  }
  report.files_inspected.assign(inspected.begin(), inspected.end());
  report.files_changed.assign(changed.begin(), changed.end());
  settle_trust(report, kNoSessionPass);
  return report;
}

}  // namespace kelvane::agentic
