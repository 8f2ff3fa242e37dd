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
// or untracked edits (or, for a created file, anything at all), or, in a
// worktree, a target that differs from the version the workstream started
// from ("file changed since the workstream started: {path}": the user
// committed or edited it since, and the worker's copy of the older version
// would take that work back out). A copy that
// fails puts back what was already copied, and so does a failure to record
// the merge: a merge either lands whole with its undo data or not at all.
// The workspace must lie in the agentic workspaces directory (a stored or
// imported report could name any tree).
//
// A workstream whose merge is not undone is not merged again; a merge marks
// the stored workstream "merged", and its undo marks it "ready_to_merge"
// again.
//
// A kill cannot tear a merge: each file is written to a temporary file
// beside its target (".<merge id>.tmp") and renamed over it, and the merge
// record is stored, marked pending, before the first file is written and
// completed after the last. Every merge made here also keeps its record in
// "<agentic>/merges/<merge id>.json" (the journal; "<merge id>.pending.json"
// until the merge is complete). The next merge, undo or listing
// (`finish_interrupted_merges`) takes a merge that is still pending back
// from its journal: the files it wrote get their earlier content, and its
// record is removed.
//
// A merge or workstream record that `import` brought in carries its mark
// (`state::ArtifactStore::is_imported_agentic_artifact`) and is history:
// its undo, or its merge, is refused before anything else is looked at.
// An undo also refuses a record that this installation cannot have made (a
// journal of its merge that disagrees with it, or, without a journal,
// restore data lacking what every merge made here records). It refuses,
// before it writes anything, a file that changed since the merge, and
// restore paths that could leave the source tree. A file that already
// holds its earlier state counts as undone, so an undo
// that was interrupted can be run again. An undo gives each file its
// earlier permission bits too, and removes the directories the merge
// created once they are empty. It marks itself begun
// ("<agentic>/merges/<merge id>.undoing") before the first file it puts
// back, so an undo that a kill stopped is known (`interrupted_undos`) until
// it is run again. Merges and undos take one lock
// ("<agentic>/merge.lock"), so two of them never work on the same files at
// once, across processes too.
//
// Errors are `Error`s with the messages of the operations below.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agentic/merge/merge_records.hpp"
#include "agentic/worker/workstream_report.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::agentic {

/// Called by a merge or an undo before each file it writes and once after
/// the last, with the number of files written so far.
using MergeStepHook = std::function<void(std::size_t written)>;

/// Copies the report's changed files into its source root and records a
/// "merge" artifact (scope the workstream id, title "Merge {id}"). Throws
/// "workstream {id} is already merged" for a workstream whose merge was not
/// undone.
MergeOutcome merge_workstream_report(const state::LocalState& state, const WorkstreamReport& report,
                                     std::stop_token stop = {}, const MergeStepHook& on_step = {});

/// Merges the report stored in the artifact with id `id`, or in the
/// "workstream" artifact whose report has that id (this installation's own
/// before an imported one). Throws "workstream {id} was imported and cannot
/// be merged here" for a record that `import` brought in.
MergeOutcome merge_workstream_by_id(const state::LocalState& state, std::string_view id,
                                    std::stop_token stop = {});

/// Undoes the merge artifact with id `id`, or this installation's latest
/// one. Throws
/// "merge {merge id} was imported and cannot be undone here" for a record
/// that `import` brought in (before any check of its paths) or that this
/// installation did not make.
MergeOutcome undo_merge_by_id(const state::LocalState& state, const std::optional<std::string>& id,
                              const MergeStepHook& on_step = {});

/// The undos of this installation's merges that began and did not finish
/// (a kill stopped them part-way: the tree is half put back), as the
/// workstream id to the stored merge's artifact id. Never fails.
std::map<std::string, std::string> interrupted_undos(const state::LocalState& state);

/// "undo interrupted: run `kelvane agents undo {id}` again".
std::string interrupted_undo_note(std::string_view merge_artifact_id);

/// Takes back every merge of this installation that a kill left pending
/// (see above). Never fails; what cannot be put back now is tried again
/// next time.
void finish_interrupted_merges(const state::LocalState& state);

/// This installation's "workstream" artifact (among the 200 most recently
/// updated) whose artifact id or report id is `id`: an imported record
/// never stands for a local one.
std::optional<state::AgenticArtifactRecord> find_workstream_artifact(const state::LocalState& state,
                                                                     std::string_view id);

/// The artifact with id `id`, else `find_workstream_artifact`.
std::optional<state::AgenticArtifactRecord> find_agentic_artifact_or_workstream(
    const state::LocalState& state, std::string_view id);

}  // namespace kelvane::agentic
