#pragma once
// Merging a workstream back into the tree it was made from, with the data
// to undo it, and undoing a recorded merge.
//
// A merge checks every changed file before it copies any: nothing is
// merged when one of them is a deletion, a high-risk path, a rename or a
// name git quoted, a path that is absolute or climbs out with "..", a file
// that is not a regular file in the workspace, a target reached through a
// symbolic link, an existing target that is not UTF-8 text (its old content
// could not be recorded), or a target that holds the user's own uncommitted
// or untracked edits (or, for a created file, anything at all). A copy that
// fails puts back what was already copied, and so does a failure to record
// the merge: a merge either lands whole with its undo data or not at all.
// The workspace must lie in the agentic workspaces directory (a stored or
// imported report could name any tree).
//
// An undo refuses, before it writes anything, a file that changed since the
// merge, and restore paths that could leave the source tree. Merges and
// undos take one lock ("<agentic>/merge.lock"), so two of them never work
// on the same files at once, across processes too.
//
// Errors are `Error`s with the messages of the operations below.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agentic/merge_records.hpp"
#include "agentic/workstream_report.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::agentic {

/// Copies the report's changed files into its source root and records a
/// "merge" artifact (scope the workstream id, title "Merge {id}").
MergeOutcome merge_workstream_report(const state::LocalState& state, const WorkstreamReport& report,
                                     std::stop_token stop = {});

/// Merges the report stored in the artifact with id `id`, or in the
/// "workstream" artifact whose report has that id.
MergeOutcome merge_workstream_by_id(const state::LocalState& state, std::string_view id,
                                    std::stop_token stop = {});

/// Undoes the merge artifact with id `id`, or the latest one.
MergeOutcome undo_merge_by_id(const state::LocalState& state, const std::optional<std::string>& id);

/// The "workstream" artifact (among the 200 most recently updated) whose
/// artifact id or report id is `id`.
std::optional<state::AgenticArtifactRecord> find_workstream_artifact(const state::LocalState& state,
                                                                     std::string_view id);

/// The artifact with id `id`, else `find_workstream_artifact`.
std::optional<state::AgenticArtifactRecord> find_agentic_artifact_or_workstream(
    const state::LocalState& state, std::string_view id);

}  // namespace kelvane::agentic
