#include "agentic/workspace/stored_workstreams.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include "agentic/workspace/workspace.hpp"
#include "error/error.hpp"
#include "log/best_effort.hpp"
#include "state/artifact_store.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {
namespace {

constexpr std::string_view kRunningTitleSuffix = " running";

std::string stored_text_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string stored_workstream_label(const state::AgenticArtifactRecord& record) {
  if (std::string label = stored_text_member(record.payload, "label"); !label.empty()) return label;
  if (record.title.ends_with(kRunningTitleSuffix)) {
    return record.title.substr(0, record.title.size() - kRunningTitleSuffix.size());
  }
  // "{label} {status}"
  const std::string status = " " + stored_text_member(record.payload, "status");
  if (status.size() > 1 && record.title.size() > status.size() && record.title.ends_with(status)) {
    return record.title.substr(0, record.title.size() - status.size());
  }
  return {};
}

/// A claim on the workspace of the stored workstream `id`, or null when a
/// live run holds it. An id that can name no workspace has none to claim.
std::shared_ptr<WorkspaceClaim> claim_stored_workspace(const std::filesystem::path& workspaces,
                                                       const std::string& id, bool& live) {
  live = false;
  if (!is_safe_workstream_id(id)) return nullptr;
  std::shared_ptr<WorkspaceClaim> claim = WorkspaceClaim::try_take(workspaces, id);
  live = claim == nullptr;
  return claim;
}

}  // namespace

std::string stored_workstream_status(const nlohmann::json& payload) {
  return stored_text_member(payload, "status");
}

std::string stored_workstream_id(const nlohmann::json& payload) { return stored_text_member(payload, "id"); }

bool workspace_kept_for(std::string_view status) {
  return status == workstream_status::kReadyToMerge || status == workstream_status::kNeedsReview;
}

bool workstream_unfinished(std::string_view status) {
  return status == workstream_status::kPreparing || status == workstream_status::kRunning;
}

WorkstreamReport unfinished_workstream_report(const state::AgenticArtifactRecord& record,
                                              const std::string& reason) {
  WorkstreamReport report;
  report.id = stored_workstream_id(record.payload);
  report.label = stored_workstream_label(record);
  report.session_id = stored_text_member(record.payload, "session_id");
  report.prompt = stored_text_member(record.payload, "prompt");
  report.source_root = stored_text_member(record.payload, "source_root");
  report.workspace_path = stored_text_member(record.payload, "workspace_path");
  report.isolation = std::string(isolation::kFailed);
  report.status = std::string(workstream_status::kFailed);
  report.summary = reason;
  report.safe_to_merge = false;
  report.risk_reasons = {reason};
  report.started_at = record.created_at;
  report.completed_at = time::now_utc();
  return report;
}

WorkstreamReport store_workstream_failed(const state::LocalState& state,
                                         const state::AgenticArtifactRecord& record,
                                         const std::string& reason) {
  WorkstreamReport report = unfinished_workstream_report(record, reason);
  const std::string title = report.label.empty() ? report.status : report.label + " " + report.status;
  state.artifacts().update_agentic_artifact_payload(record.id, title, report);
  return report;
}

void mark_workspace_removed(WorkstreamReport& report, std::string_view reason) {
  report.status = std::string(workstream_status::kCancelled);
  report.safe_to_merge = false;
  report.risk_reasons.emplace_back(reason);
}

void store_workspace_removed(const state::LocalState& state, const state::AgenticArtifactRecord& record,
                             std::string_view reason) {
  std::optional<WorkstreamReport> report;
  try {
    report = WorkstreamReport::deserialize(record.payload);
  } catch (const Error&) {
    log::best_effort_failed("kelvane::agentic", "read report of removed workspace");
  }
  if (report) {
    mark_workspace_removed(*report, reason);
    const std::string label = report->label.empty() ? stored_workstream_label(record) : report->label;
    state.artifacts().update_agentic_artifact_payload(
        record.id, label.empty() ? report->status : label + " " + report->status, *report);
    return;
  }
  nlohmann::json payload = record.payload->is_object() ? *record.payload : nlohmann::json::object();
  payload["status"] = std::string(workstream_status::kCancelled);
  payload["safe_to_merge"] = false;
  if (!payload.contains("risk_reasons") || !payload["risk_reasons"].is_array()) {
    payload["risk_reasons"] = nlohmann::json::array();
  }
  payload["risk_reasons"].push_back(std::string(reason));
  const std::string label = stored_workstream_label(record);
  const std::string status(workstream_status::kCancelled);
  state.artifacts().update_agentic_artifact_payload(record.id, label.empty() ? status : label + " " + status,
                                                    payload);
}

void fail_stopped_workstreams(const state::LocalState& state, const std::filesystem::path& workspaces) {
  for (const std::string_view status : {workstream_status::kPreparing, workstream_status::kRunning}) {
    for (const state::AgenticArtifactRecord& record : state.artifacts().list_agentic_artifacts_by_status(
             "workstream", status, state::ArtifactOrigin::Local)) {
      bool live = false;
      // Held while the record is rewritten, so no run can take the id up
      // meanwhile.
      const std::shared_ptr<WorkspaceClaim> claim =
          claim_stored_workspace(workspaces, stored_workstream_id(record.payload), live);
      if (live) continue;
      (void)store_workstream_failed(state, record, std::string(kRunStoppedReason));
    }
  }
}

WorkstreamReport read_stored_workstream(const state::LocalState& state,
                                        const state::AgenticArtifactRecord& record) {
  if (record.kind == "workstream" && workstream_unfinished(stored_workstream_status(record.payload))) {
    bool live = false;
    const std::shared_ptr<WorkspaceClaim> claim = claim_stored_workspace(
        workspaces_dir_beside(state.path()), stored_workstream_id(record.payload), live);
    if (live) {
      WorkstreamReport report = unfinished_workstream_report(record, "the workstream is still running");
      report.status = stored_workstream_status(record.payload);
      return report;
    }
    return store_workstream_failed(state, record, std::string(kRunStoppedReason));
  }
  return WorkstreamReport::deserialize(record.payload);
}

}  // namespace kelvane::agentic
