/*
 * Copies a workstream's changed files from its workspace into the source tree, stores what is
 * needed to reverse that, and later reverses it from the stored record. A merge runs in two phases
 * under one exclusive lock: plan_merge turns the report into entries with source, target and
 * earlier content while writing nothing, then merge_workstream_report copies them in order and
 * records the artifact. The plan doubles as the rollback data when a copy or the recording throws.
 * An undo starts from the recorded artifact instead, compares the digests taken at merge time with
 * the files on disk, and restores through the same helper as the rollback.
 */
#include "agentic/merge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "agentic/changes.hpp"
#include "agentic/record_value.hpp"
#include "agentic/workspace.hpp"
#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/canonical_path.hpp"
#include "fs/fd_io.hpp"
#include "fs/held_lock.hpp"
#include "fs/read_file.hpp"
#include "fs/write_file.hpp"
#include "ids/ids.hpp"
#include "json/record.hpp"
#include "state/artifact_store.hpp"
#include "state/key_digest.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
#include "tools/file/backup.hpp"

namespace kelvane::agentic {

namespace stdfs = std::filesystem;

std::string MergeArtifact::serialize() const { return json::write_record(*this); }
nlohmann::json MergeArtifact::to_value() const { return record_to_value(*this); }
MergeArtifact MergeArtifact::deserialize(const nlohmann::json& value) {
  return record_from_value<MergeArtifact>(value);
}
std::string MergeOutcome::serialize() const { return json::write_record(*this); }
nlohmann::json MergeOutcome::to_value() const { return record_to_value(*this); }

namespace {

/// One file a merge will write.
struct MergePlanEntry {
  // Relative to both trees: joined to the workspace it gives `source`, joined to the source root
  // it gives `target`.
  std::string path;
  stdfs::path source;
  stdfs::path target;
  // Filled in two stages: plan_merge sets the path and any earlier content, and the copy loop adds
  // the digest once the target has been written.
  RestoreFile restore;
};

// Each half is zero-padded to 16 hex digits, so a half of 0x2a keeps its leading zeros and two
// digests can be compared as plain strings. The merge and the undo must both come through here, or
// unchanged files would look changed.
std::string merged_bytes_digest(std::string_view bytes) {
  state::KeyDigester digester;
  digester.add(bytes);
  const state::Digest d = digester.digest();
  return fmt::format("{:016x}{:016x}", d[0], d[1]);
}

// The directory is made first because the lock file lives in it. The lock belongs to the returned
// object, so a caller has to keep it in a named variable for as long as it reads or writes merge
// state.
fs::HeldLock take_merge_lock(const state::LocalState& state) {
  const stdfs::path root = agentic_root_beside(state.path());
  std::error_code ec;
  stdfs::create_directories(root, ec);
  if (ec) throw fs::errno_error(ec.value());
  return fs::HeldLock::acquire(root / "merge.lock", fs::HeldLock::Kind::Exclusive);
}

/// A relative path that stays below the tree it is joined to.
bool merge_path_is_safe(std::string_view path) {
  // An empty path would name the tree's root itself, joining an absolute one would discard the
  // root, and a NUL would cut the name short in system calls.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (const stdfs::path& part : stdfs::path(std::string(path))) {
    // Whole components are compared: "a..b/c" passes, while "a/../b" is refused even though it
    // would end up inside the tree.
    if (part == "..") return false;
  }
  return true;
}

/// True when a component of `relative` below `root` exists as a symbolic
/// link: a write there could land outside the tree.
bool crosses_symlink(const stdfs::path& root, std::string_view relative) {
  stdfs::path at = root;
  for (const stdfs::path& part : stdfs::path(std::string(relative))) {
    at /= part;
    std::error_code ec;
    // Does not follow links, so a dangling link is still seen as a link. The last component is
    // tested too, which makes a target that is itself a link count.
    const auto st = stdfs::symlink_status(at, ec);
    // Below a missing component there is nothing left to cross, so a new file in a new directory
    // gives false.
    if (ec || !stdfs::exists(st)) return false;
    if (stdfs::is_symlink(st)) return true;
  }
  return false;
}

/// The workspace lies directly in the agentic workspaces directory.
bool merge_workspace_is_ours(const state::LocalState& state, const stdfs::path& workspace) {
  // Only the parent is resolved, so "workspaces/x" passes even when x has been removed, while
  // "workspaces/x/y" fails because its parent is x. If either directory cannot be resolved the
  // answer is false.
  const stdfs::path workspaces = agentic_root_beside(state.path()) / "workspaces";
  if (!is_safe_workstream_id(workspace.filename().string())) return false;
  const auto base = fs::canonical_path_if_reachable(workspaces.string());
  const auto parent = fs::canonical_path_if_reachable(workspace.parent_path().string());
  return base && parent && *base == *parent;
}

// Being [[noreturn]], it can end a branch or a catch block, and the code after it may rely on the
// condition having been ruled out.
[[noreturn]] void refuse_merge(std::string message) { throw Error(std::move(message)); }

/// The regular files below the workspace directory `dir_path` (a whole
/// untracked directory git listed with its trailing "/"), as paths
/// relative to the workspace.
std::vector<std::string> expand_directory(const stdfs::path& workspace, const std::string& dir_path) {
  std::vector<std::string> files;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(workspace / dir_path, ec), end;
  if (ec) refuse_merge("refusing to auto-merge unreadable directory " + dir_path);
  for (; it != end; it.increment(ec)) {
    if (ec) refuse_merge("refusing to auto-merge unreadable directory " + dir_path);
    // Taken without following links: a link to a directory is not skipped as a directory but
    // reaches the regular-file test and is refused.
    const auto st = it->symlink_status(ec);
    if (stdfs::is_directory(st)) continue;
    // The trailing "/" of `dir_path` is what makes plain concatenation work: "new/" and
    // "sub/a.txt" give "new/sub/a.txt".
    const std::string relative = dir_path + it->path().lexically_relative(workspace / dir_path).string();
    // Tested before the file type, so a backup file is left out of the merge rather than causing a
    // refusal.
    if (tools::is_backup_file_name(relative)) continue;
    if (!stdfs::is_regular_file(st)) refuse_merge("refusing to auto-merge non-regular file " + relative);
    files.push_back(relative);
  }
  // Directory iteration has no defined order; sorting makes the plan, and with it the recorded
  // file list, repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Shared by rollback and undo. A file that existed gets its old text back, with its parent
// directory recreated if that has gone since; a file the merge created is removed, and one already
// missing is left at that.
void restore_merged_file(const stdfs::path& target, const RestoreFile& restore) {
  std::error_code ec;
  if (restore.existed) {
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) throw fs::errno_error(ec.value());
    with_context("restore " + target.string(),
                 [&] { fs::write_file_in_place(target, restore.content.value_or(std::string())); });
  } else if (stdfs::exists(stdfs::symlink_status(target, ec))) {
    if (!stdfs::remove(target, ec) || ec)
      throw fs::errno_error(ec.value()).context("remove " + target.string());
  }
}

/// Puts back what a failed merge already wrote; best effort, the first
/// error being the one reported.
void roll_back_merge(const std::vector<MergePlanEntry>& plan, std::size_t written) {
  // `written` counts entries whose copy was at least started. Later entries must stay untouched:
  // their targets were never written by this merge.
  for (std::size_t i = 0; i < written && i < plan.size(); ++i) {
    // Caught per file, so one that cannot be restored does not keep the others from being put
    // back.
    try {
      restore_merged_file(plan[i].target, plan[i].restore);
    } catch (...) {
    }
  }
}

// Works in three steps: check and expand the reported paths, ask once for the source tree's
// uncommitted edits, then examine each file and capture its earlier content. It writes nothing, so
// a refusal at any point needs no rollback.
std::vector<MergePlanEntry> plan_merge(const WorkstreamReport& report, std::stop_token stop) {
  std::vector<std::string> paths;
  for (const ChangedFile& change : report.changed_files) {
    const std::string& path = change.path;
    if (change.status == change_status::kDeleted) refuse_merge("refusing to auto-merge deletion " + path);
    if (high_risk_path(path)) refuse_merge("refusing to auto-merge high-risk path " + path);
    if (path.starts_with('"') || path.find(" -> ") != std::string::npos) {
      refuse_merge("refusing to auto-merge renamed or quoted path " + path);
    }
    if (!merge_path_is_safe(path)) refuse_merge("refusing to auto-merge unsafe path " + path);
    if (path.ends_with('/')) {
      for (std::string& file : expand_directory(report.workspace_path, path)) {
        // The check on the directory's own path says nothing about the names inside it, so each
        // expanded file is checked again.
        if (high_risk_path(file)) refuse_merge("refusing to auto-merge high-risk path " + file);
        paths.push_back(std::move(file));
      }
    } else {
      paths.push_back(path);
    }
  }

  // Empty means two things: for other kinds of isolation the edits were not asked for and the
  // later test is skipped, while for a git worktree an empty answer means they are unknown and the
  // merge is refused.
  std::optional<std::set<std::string>> edits;
  if (report.isolation == isolation::kGitWorktree && !paths.empty()) {
    edits = source_tree_edits(report.source_root, std::move(stop));
    if (!edits)
      refuse_merge("refusing to auto-merge: cannot read the state of " + report.source_root.string());
  }

  std::vector<MergePlanEntry> plan;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    // A file can be listed by itself and again through its directory; a second entry would be
    // recorded and counted twice.
    if (!seen.insert(path).second) continue;
    MergePlanEntry entry{path, report.workspace_path / path, report.source_root / path, {}};
    std::error_code ec;
    const auto source_status = stdfs::symlink_status(entry.source, ec);
    if (!stdfs::exists(source_status) && !crosses_symlink(report.workspace_path, path)) {
      // Gone from the workspace (a worktree removed after its run): the copy
      // it would come to fails as such.
      throw fs::errno_error(ENOENT).context("copy " + entry.source.string() + " to " + entry.target.string());
    }
    if (crosses_symlink(report.workspace_path, path) || !stdfs::is_regular_file(source_status)) {
      refuse_merge("refusing to auto-merge non-regular file " + path);
    }
    if (crosses_symlink(report.source_root, path))
      refuse_merge("refusing to auto-merge through symbolic link " + path);
    if (edits && edits->contains(path))
      refuse_merge("refusing to auto-merge over uncommitted changes " + path);
    entry.restore.path = path;
    const auto st = stdfs::symlink_status(entry.target, ec);
    if (stdfs::exists(st)) {
      // A created file should have no counterpart in the source tree, so an existing target is
      // somebody else's. The prefix test covers whole directories: a created "new/" claims
      // "new/a.txt" as created.
      const bool created =
          std::any_of(report.changed_files.begin(), report.changed_files.end(), [&](const auto& c) {
            return c.status == change_status::kCreated &&
                   (c.path == path || (c.path.ends_with('/') && path.starts_with(c.path)));
          });
      if (created) refuse_merge("refusing to auto-merge over uncommitted changes " + path);
      if (!stdfs::is_regular_file(st)) refuse_merge("refusing to auto-merge non-regular file " + path);
      std::string old;
      try {
        old = fs::read_file(entry.target);
      } catch (...) {
        refuse_merge("refusing to auto-merge unreadable file " + path);
      }
      if (!text::is_valid_utf8(old)) refuse_merge("refusing to auto-merge non-text file " + path);
      // restore_merged_file chooses by this flag between writing the old text back and removing
      // the file.
      entry.restore.existed = true;
      entry.restore.content = std::move(old);
    }
    plan.push_back(std::move(entry));
  }
  return plan;
}

}  // namespace

MergeOutcome merge_workstream_report(const state::LocalState& state, const WorkstreamReport& report,
                                     std::stop_token stop) {
  // Tested before the lock is taken, since it needs nothing but the report. Two reasons "a" and
  // "b" are shown as "a; b".
  if (!report.safe_to_merge) {
    std::string reasons;
    for (const std::string& r : report.risk_reasons) reasons += (reasons.empty() ? "" : "; ") + r;
    refuse_merge("workstream " + report.id + " is not marked safe to merge: " + reasons);
  }
  // Held until the function returns, so no other merge or undo can alter the files between their
  // checks in the plan and their copying.
  const fs::HeldLock merging = take_merge_lock(state);
  if (!report.changed_files.empty() && !merge_workspace_is_ours(state, report.workspace_path)) {
    refuse_merge("refusing to merge a workspace outside the agentic workspaces: " +
                 report.workspace_path.string());
  }
  std::vector<MergePlanEntry> plan = plan_merge(report, std::move(stop));

  MergeArtifact artifact;
  std::size_t written = 0;
  try {
    for (MergePlanEntry& entry : plan) {
      std::error_code ec;
      stdfs::create_directories(entry.target.parent_path(), ec);
      if (ec) throw fs::errno_error(ec.value());
      // With three files and a failing second copy, `written` is 2, and the rollback restores the
      // first file and the possibly half-written second.
      ++written;  // from here on the target may have been touched
      stdfs::copy_file(entry.source, entry.target, stdfs::copy_options::overwrite_existing, ec);
      if (ec) {
        throw fs::errno_error(ec.value())
            .context("copy " + entry.source.string() + " to " + entry.target.string());
      }
      // Read back from the target, because the undo will compare against what is on disk there.
      entry.restore.merged_digest = merged_bytes_digest(fs::read_file(entry.target));
      artifact.applied_files.push_back(entry.path);
      // Copied, not moved: the rollback still needs the plan's restore data if a later step
      // throws.
      artifact.restore_files.push_back(entry.restore);
    }
    artifact.id = ids::new_id(ids::prefix::kMerge);
    artifact.workstream_id = report.id;
    artifact.source_root = report.source_root;
    artifact.workspace_path = report.workspace_path;
    artifact.created_at = time::now_utc();
    // Inside the try block, so a store that fails also rolls the files back. The outcome returns
    // the id of this stored row, which is the id undo_merge_by_id looks up.
    const state::AgenticArtifactRecord row = state.artifacts().record_agentic_artifact(
        "merge", report.id, "Merge " + report.id, artifact.to_value());
    // Taken before the list is moved: braced initialisers are evaluated left to right, so by the
    // time the message is built `applied_files` has already been given away.
    const std::size_t count = artifact.applied_files.size();
    return MergeOutcome{row.id, report.id, std::move(artifact.applied_files),
                        "merged " + std::to_string(count) + " file(s)"};
  } catch (...) {
    roll_back_merge(plan, written);
    throw;
  }
}

std::optional<state::AgenticArtifactRecord> find_workstream_artifact(const state::LocalState& state,
                                                                     std::string_view id) {
  for (state::AgenticArtifactRecord& record : state.artifacts().list_agentic_artifacts("workstream", 200)) {
    if (record.id == id) return std::move(record);
    const auto payload_id = record.payload.find("id");
    // The type is tested before get_ref, which throws when the value is not a string. A payload
    // without a usable id is passed over and the search goes on.
    if (record.payload.is_object() && payload_id != record.payload.end() && payload_id->is_string() &&
        payload_id->get_ref<const std::string&>() == id) {
      return std::move(record);
    }
  }
  return std::nullopt;
}

std::optional<state::AgenticArtifactRecord> find_agentic_artifact_or_workstream(
    const state::LocalState& state, std::string_view id) {
  // The direct lookup comes first, as it is not bound to one kind of artifact or to the 200
  // records the fallback goes through.
  if (auto record = state.artifacts().get_agentic_artifact(id)) return record;
  return find_workstream_artifact(state, id);
}

MergeOutcome merge_workstream_by_id(const state::LocalState& state, std::string_view id,
                                    std::stop_token stop) {
  std::optional<state::AgenticArtifactRecord> record = state.artifacts().get_agentic_artifact(id);
  if (!record) {
    try {
      // An error in this fallback search is reported as "not found"; one from the direct lookup
      // above reaches the caller unchanged.
      record = find_workstream_artifact(state, id);
    } catch (...) {
      record.reset();
    }
    if (!record) refuse_merge("workstream '" + std::string(id) + "' not found");
  }
  const WorkstreamReport report = WorkstreamReport::deserialize(record->payload);
  return merge_workstream_report(state, report, std::move(stop));
}

MergeOutcome undo_merge_by_id(const state::LocalState& state, const std::optional<std::string>& id) {
  // Taken before the record is read, so two undos cannot both find `undone_at` unset and restore
  // the same merge.
  const fs::HeldLock merging = take_merge_lock(state);
  std::optional<state::AgenticArtifactRecord> record;
  if (id) {
    record = state.artifacts().get_agentic_artifact(*id);
    if (!record) refuse_merge("merge artifact '" + *id + "' not found");
  } else {
    record = state.artifacts().latest_agentic_artifact(std::string("merge"));
    if (!record) refuse_merge("no merge artifact found");
  }
  MergeArtifact artifact = MergeArtifact::deserialize(record->payload);
  // Without an id this ends the call too: it does not move on to an earlier merge.
  if (artifact.undone_at) refuse_merge("merge " + artifact.id + " was already undone");
  if (!artifact.restore_files.empty() && !merge_workspace_is_ours(state, artifact.workspace_path)) {
    refuse_merge("refusing to undo a merge from outside the agentic workspaces: " +
                 artifact.workspace_path.string());
  }
  // Check every file before touching any.
  for (const RestoreFile& restore : artifact.restore_files) {
    // The paths come from a stored payload, so the checks made at merge time are repeated, and
    // links may have appeared in the tree since.
    if (!merge_path_is_safe(restore.path)) refuse_merge("refusing to undo unsafe path " + restore.path);
    if (crosses_symlink(artifact.source_root, restore.path)) {
      refuse_merge("refusing to undo through symbolic link " + restore.path);
    }
    if (!restore.merged_digest) continue;
    const stdfs::path target = artifact.source_root / restore.path;
    std::error_code ec;
    const auto st = stdfs::symlink_status(target, ec);
    // A merged file that was deleted since is no conflict: its old text is written back, or there
    // is nothing to remove.
    if (!stdfs::exists(st)) continue;
    std::optional<std::string> now;
    try {
      now = fs::read_file(target);
    } catch (...) {
    }
    // A file that exists but cannot be read counts as changed, since its content cannot be shown
    // to be the merge's.
    if (!now || merged_bytes_digest(*now) != *restore.merged_digest) {
      refuse_merge("file changed since merge: " + restore.path);
    }
  }
  for (const RestoreFile& restore : artifact.restore_files) {
    restore_merged_file(artifact.source_root / restore.path, restore);
  }
  // Set after the restore loop, so an undo that throws part-way is not stored as done.
  artifact.undone_at = time::now_utc();
  // Updates the merge's own record instead of adding one, which is how a later undo finds
  // `undone_at` set.
  state.artifacts().update_agentic_artifact_payload(record->id, std::string("Merge undone"), artifact);
  return MergeOutcome{record->id, artifact.workstream_id, artifact.applied_files, "merge undone"};
}

}  // namespace kelvane::agentic
