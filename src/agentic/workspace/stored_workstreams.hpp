#pragma once
// Stored workstreams after their run: which ones still need their
// workspace, and what stands for one whose run stopped before it finished.
// A workstream's artifact holds a small "running" payload (id, paths,
// status) until its report replaces it; a run that is killed, or a worker
// that fails, leaves that payload, which is no report. Such a workstream,
// once no run claims its workspace, is stored as "failed" with a report of
// its own, so that it reads (and refuses a merge) like any other.
//
// Thread-safety: all functions may be called from any thread.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "agentic/worker/workstream_report.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::agentic {

/// How long the workspace of a workstream that may still be merged is kept
/// after the workstream started.
inline constexpr std::chrono::hours kKeptWorkspaceAge{14 * 24};

/// The risk reason of a workstream whose run stopped before it finished.
inline constexpr std::string_view kRunStoppedReason = "the run stopped before the workstream finished";

/// The risk reason of a workstream whose kept workspace the sweep removed
/// for its age.
inline constexpr std::string_view kWorkspaceExpiredReason =
    "the workspace was removed after 14 days without a merge";

/// The risk reason of a workstream whose merge was undone after its
/// workspace had gone with the merge.
inline constexpr std::string_view kWorkspaceMergedAwayReason = "the workspace was removed after the merge";

/// The "status" text of a stored workstream payload; empty when it has none.
std::string stored_workstream_status(const nlohmann::json& payload);
/// The "id" text of a stored workstream payload; empty when it has none.
std::string stored_workstream_id(const nlohmann::json& payload);

/// True for the statuses whose workstream a later merge may take:
/// "ready_to_merge" and "needs_review".
bool workspace_kept_for(std::string_view status);

/// True for "preparing" and "running".
bool workstream_unfinished(std::string_view status);

/// The report that stands for the stored workstream `record` that ended
/// without one: its id, label (from its title "{label} running"), paths and
/// start; status "failed", `reason` as summary and only risk reason,
/// isolation "failed", nothing changed, not safe to merge.
WorkstreamReport unfinished_workstream_report(const state::AgenticArtifactRecord& record,
                                              const std::string& reason);

/// Stores that report in place of `record`'s payload (title "{label}
/// failed") and returns it.
WorkstreamReport store_workstream_failed(const state::LocalState& state,
                                         const state::AgenticArtifactRecord& record,
                                         const std::string& reason);

/// Makes `report` one that is no longer offered for a merge because its
/// workspace is gone: status "cancelled", not safe to merge, `reason` added
/// to its risk reasons.
void mark_workspace_removed(WorkstreamReport& report, std::string_view reason);

/// Stores the workstream `record` as `mark_workspace_removed` makes it
/// (title "{label} cancelled"); a payload that is no report gets the same
/// status, flag and reason. Throws the state database's error.
void store_workspace_removed(const state::LocalState& state, const state::AgenticArtifactRecord& record,
                             std::string_view reason);

/// Stores every workstream still "preparing" or "running" whose workspace
/// in `workspaces` no run claims as failed, with `kRunStoppedReason`.
void fail_stopped_workstreams(const state::LocalState& state, const std::filesystem::path& workspaces);

/// The report stored in `record`. A workstream still "preparing" or
/// "running" reads as a report not safe to merge: stored as failed first
/// (`kRunStoppedReason`) when no run claims its workspace, else with the
/// risk reason "the workstream is still running". Throws the reader's error
/// for any other payload that is no report.
WorkstreamReport read_stored_workstream(const state::LocalState& state,
                                        const state::AgenticArtifactRecord& record);

}  // namespace kelvane::agentic
