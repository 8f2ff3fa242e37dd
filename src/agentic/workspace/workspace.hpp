#pragma once
// Isolated workspaces: the directory each workstream works in, so parallel
// workers can edit, build and test without touching the user's tree or each
// other. A workspace is a git worktree of the repository at HEAD on a branch
// of its own ("kelvane-" and the workstream id with "_" as "-"), or, when no
// worktree can be made, a copy of the starting directory less ignored and
// generated files. Workspaces live in "<agentic>/workspaces/<workstream id>",
// the agentic directory lying beside the state database.
//
// A workspace in use is claimed: its workstream (and the run around it)
// holds an advisory lock on "<workspaces>/<id>.lock", a file beside the
// workspace so that it never shows up as a change. The sweep of leftovers
// passes over every claimed workspace, so one process never removes the
// workspace another is still working in; the kernel lets go of a claim when
// its process dies, so a crashed run's leftovers are swept. Claims and
// sweeps also take "<agentic>/workspaces.lock" (claims shared, a sweep
// exclusive) so that a sweep never deletes a lock file between another
// claimer's opening and locking it.
//
// A workspace outlives its workstream while a later merge may need it: the
// run removes those of workstreams that failed, made no changes or were
// merged, and keeps the others until they are merged, cancelled or swept.
// The sweep (at the start of every run) removes unclaimed workspaces whose
// workstream is merged, cancelled, failed or without changes, whose record
// (of this installation: an imported record is history and never judges a
// local workspace) is gone, or whose workstream started more than 14 days ago; such an old
// workstream that could still have been merged is stored as "cancelled",
// with a risk reason that says its workspace was removed, so that it is no
// longer offered for a merge.
//
// Removal (of a workspace, or by the sweep) only ever deletes a direct child
// of the workspaces directory, whatever path a stored report names: a
// report's workspace path is not trusted to point there.
//
// Thread-safety: all functions may be called from any thread; two calls on
// one workspace at once are the caller's to avoid.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "fs/held_lock.hpp"
#include "walk/walk.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}

namespace kelvane::agentic {

/// The agentic directory: "agentic" beside the state database (or under
/// "." when the database path has no parent). Nothing is created.
std::filesystem::path agentic_root(const config::RuntimeConfig& config);
/// The agentic directory beside the state database at `state_db_path`.
std::filesystem::path agentic_root_beside(const std::filesystem::path& state_db_path);
/// "<agentic>/workspaces".
std::filesystem::path workspaces_dir(const config::RuntimeConfig& config);
/// The workspaces directory beside the state database at `state_db_path`.
std::filesystem::path workspaces_dir_beside(const std::filesystem::path& state_db_path);

/// True when `path` names a direct child of the (existing) workspaces
/// directory `workspaces`, by the canonical form of its parent: a
/// workspace, or the working directory of a workstream's session.
bool is_in_workspaces_dir(const std::filesystem::path& workspaces, const std::filesystem::path& path);

/// `path` relative to `root` when `root` is a leading part of it (compared
/// component by component; empty when they are equal), else `path` whole;
/// invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& root, const std::filesystem::path& path);

/// True when a component of `path` is exactly one of ".git", "dist",
/// ".next", "build", "target", ".cache", "node_modules".
bool is_large_generated_path(const std::filesystem::path& path);

/// The worktree branch of a workstream id: "kelvane-" and the id with every
/// "_" replaced by "-".
std::string worktree_branch(std::string_view workstream_id);

/// True when `id` can name one entry of the workspaces directory: not
/// empty, not "." or "..", no "/" and no control character.
bool is_safe_workstream_id(std::string_view id);

/// The walk of a tree that a copy takes and that the copy comparison
/// repeats: hidden entries included, links not followed, ".ignore" files
/// everywhere, ".gitignore" files, the exclude file and the global excludes
/// only inside a git repository, generated directories pruned. A
/// directory at `leave_out` (compared as text with the walked paths) is
/// pruned too: a workspace made from a tree that holds the agentic
/// directory (a run started in the home directory) must not copy or
/// compare itself.
walk::Walker workspace_walker(const std::filesystem::path& root, const std::filesystem::path& leave_out = {});

/// Copies `source` to `destination` (created with its parents): every
/// regular file and directory that the ignore-aware walk reports and that
/// lies in no generated directory, with its permission bits. Hidden files
/// are copied; links, sockets, pipes and devices are not. ".gitignore",
/// the exclude file and the global excludes count only inside a git
/// repository, ".ignore" everywhere. Throws the I/O error ("copy {} to {}"
/// over it for a file); what was copied stays. With `digests`, each copied
/// file's `content_digest` goes there under its relative path.
void copy_workspace(const std::filesystem::path& source, const std::filesystem::path& destination,
                    std::stop_token stop = {}, std::map<std::string, std::string>* digests = nullptr);

/// The digest of a file's bytes that a copy's record of what it started
/// from holds (32 hex digits; not cryptographic).
std::string content_digest(std::string_view bytes);

/// Where a copy keeps the record of what it started from:
/// "<agentic>/copy-bases/<workstream id>.json" (outside the copy, so that it
/// is never a change). The record is a JSON object: each copied file's path (relative,
/// "/" between components, invalid UTF-8 as U+FFFD, as the copy comparison
/// names changes) to the `content_digest` of what it held when the copy
/// was made. It goes when its workspace does.
std::filesystem::path copy_base_path(const std::filesystem::path& workspace);

/// The record of what the copy at `workspace` started from; none when it
/// has none (a worktree, or a copy made before copies kept one) or it does
/// not read.
std::optional<std::map<std::string, std::string>> read_copy_base(const std::filesystem::path& workspace);

/// A claim on one workspace id: while it lives, the sweep leaves the
/// workspace alone. Dropping it lets go (and removes the lock file once the
/// workspace itself is gone).
class WorkspaceClaim {
 public:
  /// Claims `workstream_id` in the workspaces directory `workspaces`
  /// (created when missing). Throws "workspace {id} is in use" when the id
  /// is already claimed, and the I/O error when the lock cannot be made.
  static std::shared_ptr<WorkspaceClaim> take(const std::filesystem::path& workspaces,
                                              std::string_view workstream_id);
  /// As `take`, but null when the id is already claimed.
  static std::shared_ptr<WorkspaceClaim> try_take(const std::filesystem::path& workspaces,
                                                  std::string_view workstream_id);
  ~WorkspaceClaim();
  WorkspaceClaim(const WorkspaceClaim&) = delete;
  WorkspaceClaim& operator=(const WorkspaceClaim&) = delete;

  const std::string& workstream_id() const { return id_; }

  /// Removes the claimed workspace (for a worktree also its worktree entry
  /// and branch, in the repository it belongs to). Never fails.
  void remove_workspace(std::stop_token stop = {}) const;

 private:
  WorkspaceClaim(std::filesystem::path workspaces, std::string id, fs::HeldLock lock)
      : workspaces_(std::move(workspaces)), id_(std::move(id)), lock_(std::move(lock)) {}

  std::filesystem::path workspaces_;
  std::string id_;
  fs::HeldLock lock_;
};

/// One workstream's workspace.
struct IsolatedWorkspace {
  /// The repository's top level (worktree) or the canonical starting
  /// directory (copy).
  std::filesystem::path source_root;
  /// "<workspaces>/<workstream id>".
  std::filesystem::path path;
  /// "git_worktree" or "temp_copy".
  std::string isolation;
  /// Held from creation on by the workspace that `create_isolated_workspace`
  /// made (copies share it); empty in one rebuilt from a report.
  std::shared_ptr<WorkspaceClaim> claim;

  /// Removes the workspace: for a worktree "git worktree remove --force"
  /// and "git branch -D" of its branch in `source_root`, then whatever is
  /// left at `path`. Never fails; does nothing when `path` is not a direct
  /// child of the workspaces directory of `config`.
  void cleanup(const config::RuntimeConfig& config, std::stop_token stop = {}) const;
};

/// Makes the workspace of `workstream_id` for a run started in `cwd`:
/// claims it, removes anything already at its path, then adds a worktree
/// of the repository around `cwd` at HEAD, or, outside a repository or when
/// git refuses, copies `cwd` (keeping the record of what the copy started
/// from, `copy_base_path`). Throws "invalid workstream id `{id}`",
/// "canonicalize {cwd}" over the cause, or the I/O error of the copy; a
/// stop or a failed copy leaves nothing of the workspace behind (worktree,
/// branch or part-made copy).
IsolatedWorkspace create_isolated_workspace(const config::RuntimeConfig& config,
                                            const std::filesystem::path& cwd, std::string_view workstream_id,
                                            std::stop_token stop = {});

/// Removes the workspace of `workstream_id` in `workspaces` (for a worktree
/// also its worktree entry and branch, in the repository it belongs to)
/// unless a run claims it; false when one does. Never fails otherwise.
bool remove_unclaimed_workspace(const std::filesystem::path& workspaces, std::string_view workstream_id,
                                std::stop_token stop = {});

/// Takes the branch of the workstream `workstream_id` (and git's entry of
/// its worktree) out of the repository around `source_root` when its
/// workspace in `workspaces` is already gone (the user removed the
/// directory by hand, perhaps ran `git worktree prune`): removing a
/// workspace that is there takes its branch along, but nothing else ever
/// finds this one. Does nothing while a run claims the id. Never fails.
void remove_branch_of_removed_workspace(const std::filesystem::path& workspaces,
                                        const std::filesystem::path& source_root,
                                        std::string_view workstream_id, std::stop_token stop = {});

/// The sweep: stores every workstream whose run stopped before it finished
/// as failed, then removes every unclaimed workspace that no later merge
/// needs (see above; for worktrees with their worktree entry and branch),
/// the branches of this installation's workstreams whose worktree directory
/// is gone, and lock files of workspaces that are gone. Removes nothing when the
/// state database cannot be read. Never fails.
void cleanup_stale_workspaces(const config::RuntimeConfig& config, std::stop_token stop = {});

}  // namespace kelvane::agentic
