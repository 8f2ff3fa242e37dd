#pragma once
// What a workstream changed, by how much, and what stands against merging
// it unreviewed: the copy comparison (for workspaces that are temporary
// copies; worktrees get their changes from git, agentic/changes/workstream_diff.hpp),
// line counts, the high-risk path test, the risk reasons, and the memory
// suggestion made when a failed verification was later repaired.
//
// Thread-safety: every function may run on any thread; parallel workstreams
// call them at once on different workspaces.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agentic/worker/workstream_report.hpp"
#include "session/record/session_event.hpp"
#include "session/record/verification_run.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::agentic {

struct IsolatedWorkspace;

/// Path (relative, "/" between components, invalid UTF-8 as U+FFFD) to
/// change status, in byte order of the path.
using ChangeMap = std::map<std::string, std::string>;

/// The change map in key order as a changed-file list.
std::vector<ChangedFile> changed_files_of(const ChangeMap& changes);

/// Compares the regular files of `root` (walked as a copy walks it, but
/// with ".gitignore" files read also outside a repository) with their
/// counterparts in `other`. In the created pass, a file without a
/// counterpart is "created"; otherwise it is "deleted", and one whose bytes
/// differ "modified". The tools' backups ("*.kelvane.bak") are never
/// compared. Unreadable entries are skipped; unreadable files count as
/// empty.
void collect_copy_changes(const std::filesystem::path& root, const std::filesystem::path& other,
                          ChangeMap& changes, bool created_pass, std::stop_token stop = {});

/// Added and deleted lines per change: from git's diff text for a worktree
/// (one stat per path, in path order; a created file, which the diff does
/// not show, has its lines counted as added), from the file contents for a
/// copy (one per change, in the given order). Never fails.
std::vector<DiffStat> diff_stats_for_changes(const IsolatedWorkspace& workspace,
                                             const std::vector<ChangedFile>& changes, std::string_view diff);

/// True when the path, ASCII lower-cased, contains ".env", "secret",
/// "credential", "token", "keypair", "deploy" or "release".
bool high_risk_path(std::string_view path);

/// The reasons that keep a workstream from an unreviewed merge, sorted and
/// without repeats; empty when nothing stands against it.
std::vector<std::string> risk_reasons_for_workstream(const std::vector<ChangedFile>& changes,
                                                     const std::vector<repo_profile::VerificationRun>& runs,
                                                     const std::vector<session::SessionEvent>& events);

/// Adds to `reasons` (keeping them sorted, without repeats) one
/// "source tree has uncommitted changes: {path}" for every change whose file
/// in the source tree of a worktree workspace holds uncommitted or untracked
/// edits: the worktree was made from HEAD, so merging it would overwrite
/// them. Only the changed file's own path counts, never other files in its
/// directory. Adds `kChangedSinceStartReason` with the path for every other
/// change whose target differs from the workstream's base version
/// (`source_changes_since_base`). For a copy, only the latter, against the
/// copy's record of what it started from (`copy_sources_changed_since_base`;
/// nothing without one). Never fails; a git that cannot run adds nothing.
void add_source_conflict_reasons(std::vector<std::string>& reasons, const IsolatedWorkspace& workspace,
                                 const std::vector<ChangedFile>& changes, std::stop_token stop = {});

/// The risk reason of a change whose target in the source tree is no longer
/// what the workstream started from; the path follows.
inline constexpr std::string_view kChangedSinceStartReason = "file changed since the workstream started: ";

/// The paths (relative to the top level, "/" between components, as git
/// names them) whose file in the repository whose top level is
/// `source_root` differs from its version in the commit the worktree at
/// `workspace_path` was made from (the worktree's HEAD): the user
/// committed, edited or removed it after the workstream started. A worker's
/// copy of such a file was made from the older version, and writing it
/// over the newer one would drop the user's work. None when git cannot
/// tell.
std::optional<std::set<std::string>> source_changes_since_base(const std::filesystem::path& source_root,
                                                               const std::filesystem::path& workspace_path,
                                                               std::stop_token stop = {});

/// Those of `paths` (relative to `source_root`, as the copy comparison
/// names them) whose file in `source_root` is not what `base`, a copy's
/// record of what it started from (`read_copy_base`), says it held: changed,
/// removed, or there where the copy had none. A file that cannot be read
/// counts as changed.
std::set<std::string> copy_sources_changed_since_base(const std::filesystem::path& source_root,
                                                      const std::map<std::string, std::string>& base,
                                                      const std::vector<std::string>& paths);

/// Adds "changes inside a submodule are not merged" (keeping `reasons`
/// sorted, without repeats) when the workstream changed a submodule's
/// content: a change at or below a submodule's path, or, in a worktree
/// (where submodules start empty and uninitialised), files written into a
/// submodule directory that git does not look into. A merge copies no
/// submodule content, so such work would be dropped without a word. Never
/// fails; outside a repository it adds nothing.
void add_submodule_reason(std::vector<std::string>& reasons, const IsolatedWorkspace& workspace,
                          const std::vector<ChangedFile>& changes, std::stop_token stop = {});

/// The paths (relative to the top level, "/" between components, as git
/// names them) of tracked files with uncommitted changes and of untracked
/// files, each untracked file on its own, in the repository whose top level
/// is `source_root`; none when git cannot tell.
std::optional<std::set<std::string>> source_tree_edits(const std::filesystem::path& source_root,
                                                       std::stop_token stop = {});

/// Suggests a memory entry when a verification failed (the last packet)
/// and a later check passed (the last successful run); none otherwise.
/// Throws what the state database throws.
std::optional<state::MemorySuggestion> suggest_failure_memory(
    const state::LocalState& state, std::string_view prompt, const std::vector<DebugPacket>& packets,
    const std::vector<repo_profile::VerificationRun>& runs);

}  // namespace kelvane::agentic
