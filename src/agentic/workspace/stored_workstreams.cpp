/*
 * Reads and rewrites the stored records of workstreams whose run has ended or whose workspace is
 * gone. Whether an unfinished record still belongs to a live run is decided by trying to claim its
 * workspace: a claim that cannot be taken means the run is alive, and the record is left alone.
 * Otherwise the record is rewritten as failed while the claim is held. Records hold either a full
 * report or the small payload of a running workstream, so labels and members are recovered from
 * whatever is present.
 */
#include "agentic/workspace/stored_workstreams.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agentic/workspace/workspace.hpp"
#include "error/error.hpp"
#include "json/nlohmann_bridge.hpp"
#include "log/best_effort.hpp"
#include "state/artifact_store.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {
namespace {

// Has to match the title `run_workstream` gives a running artifact, label and " running".
constexpr std::string_view kRunningTitleSuffix = " running";

// A missing member and one that is not text both come out as an empty string, which callers treat
// as absent.
std::string stored_text_member(const nlohmann::json& payload, const char* key) {
  const std::string* text = json::string_member(payload, key);
  return text ? *text : std::string();
}

/// The member `key` of `object`, added (null) when it has none.
json::Value& stored_member_slot(json::Object& object, std::string_view key) {
  for (json::Member& member : object) {
    if (member.key == key) return member.value;
  }
  // Use the returned reference before adding another member, as an addition may move the existing
  // ones.
  return object.emplace_back(json::Member{std::string(key), json::Value(), 0}).value;
}

// Tries the payload's label, then the title without " running", then the title without the
// payload's own status. "worker-2 running" has 16 characters, and dropping the last 8 leaves
// "worker-2". The result is empty when nothing fits.
std::string stored_workstream_label(const state::AgenticArtifactRecord& record) {
  if (std::string label = stored_text_member(record.payload, "label"); !label.empty()) return label;
  if (record.title.ends_with(kRunningTitleSuffix)) {
    return record.title.substr(0, record.title.size() - kRunningTitleSuffix.size());
  }
  // "{label} {status}"
  std::string status = " ";
  status += stored_text_member(record.payload, "status");
  // A size above 1 means there is a status after the space, and the title must be longer than the
  // suffix so that some label remains.
  if (status.size() > 1 && record.title.size() > status.size() && record.title.ends_with(status)) {
    return record.title.substr(0, record.title.size() - status.size());
  }
  return {};
}

/// A claim on the workspace of the stored workstream `id`, or null when a
/// live run holds it. An id that can name no workspace has none to claim.
std::shared_ptr<WorkspaceClaim> claim_stored_workspace(const std::filesystem::path& workspaces,
                                                       const std::string& id, bool& live) {
  // Null alone does not tell the two cases apart: `live` stays false for an unusable id and
  // becomes true only when the claim was refused.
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

// Members the payload lacks come out empty; the one `run_workstream` stores at the start has no
// session id or prompt, for example. The reason serves as both the summary and the only risk
// reason.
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
  // Without a label the title is the bare status, with no leading space.
  const std::string title = report.label.empty() ? report.status : report.label + " " + report.status;
  state.artifacts().update_agentic_artifact_payload(record.id, title, report);
  return report;
}

// Earlier risk reasons are kept and the new one goes after them.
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
    // Expected for a record still holding the small running payload, which lacks required fields
    // such as "label". The members are then patched one by one below.
    log::best_effort_failed("kelvane::agentic", "read report of removed workspace");
  }
  if (report) {
    // Comes before the title is built, which uses the new status.
    mark_workspace_removed(*report, reason);
    const std::string label = report->label.empty() ? stored_workstream_label(record) : report->label;
    state.artifacts().update_agentic_artifact_payload(
        record.id, label.empty() ? report->status : label + " " + report->status, *report);
    return;
  }
  // The payload's members (unique, as a data value holds them) with these
  // set; written sorted by key again.
  json::Value value = json::is_object(record.payload) ? json::from_nlohmann(record.payload) : json::Object();
  json::Object& members = value.as_object();
  stored_member_slot(members, "status") = std::string(workstream_status::kCancelled);
  stored_member_slot(members, "safe_to_merge") = false;
  json::Value& risks = stored_member_slot(members, "risk_reasons");
  // Covers a slot just added as null as well as a value of another kind; an existing list is kept
  // and extended.
  if (!risks.is_array()) risks = json::Array();
  risks.as_array().emplace_back(std::string(reason));
  const json::Data payload = json::to_data(std::move(value));
  // Read from the untouched record, whose payload still has the old status that its title ends
  // with. With "needs_review" stored, "worker-2 needs_review" becomes "worker-2 cancelled".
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
      // Tests `live` and not the claim, so a record whose id can name no workspace is marked
      // failed too.
      if (live) continue;
      (void)store_workstream_failed(state, record, std::string(kRunStoppedReason));
    }
  }
}

// Reading can write: an unfinished workstream that no live run holds is stored as failed before it
// is returned. Finished records are only parsed, and a malformed payload throws.
WorkstreamReport read_stored_workstream(const state::LocalState& state,
                                        const state::AgenticArtifactRecord& record) {
  if (record.kind == "workstream" && workstream_unfinished(stored_workstream_status(record.payload))) {
    bool live = false;
    const std::shared_ptr<WorkspaceClaim> claim = claim_stored_workspace(
        workspaces_dir_beside(state.path()), stored_workstream_id(record.payload), live);
    if (live) {
      // Built in memory only, leaving the record to the live run. The helper sets the status to
      // "failed", so the stored one is put back.
      WorkstreamReport report = unfinished_workstream_report(record, "the workstream is still running");
      report.status = stored_workstream_status(record.payload);
      return report;
    }
    return store_workstream_failed(state, record, std::string(kRunStoppedReason));
  }
  return WorkstreamReport::deserialize(record.payload);
}

}  // namespace kelvane::agentic
