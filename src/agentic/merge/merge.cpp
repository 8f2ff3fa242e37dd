#include "agentic/merge/merge.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "agentic/changes/changes.hpp"
#include "agentic/record_value.hpp"
#include "agentic/workspace/stored_workstreams.hpp"
#include "agentic/workspace/workspace.hpp"
#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/canonical_path.hpp"
#include "fs/fd_io.hpp"
#include "fs/held_lock.hpp"
#include "fs/read_file.hpp"
#include "fs/write_file.hpp"
#include "ids/ids.hpp"
#include "json/record.hpp"
#include "log/best_effort.hpp"
#include "state/artifact_store.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
#include "tools/file/backup.hpp"

namespace kelvane::agentic {

namespace stdfs = std::filesystem;

std::string MergeArtifact::serialize() const { return json::write_record(*this); }
json::Data MergeArtifact::to_value() const { return record_to_value(*this); }
MergeArtifact MergeArtifact::deserialize(const nlohmann::json& value) {
  return record_from_value<MergeArtifact>(value);
}
std::string MergeOutcome::serialize() const { return json::write_record(*this); }
json::Data MergeOutcome::to_value() const { return record_to_value(*this); }

namespace {

/// Whether the stored payload is an object whose "id" is the text `id`.
bool payload_names(const state::AgenticArtifactRecord& record, std::string_view id) {
  const std::string* payload_id = json::string_member(*record.payload, "id");
  return payload_id != nullptr && *payload_id == id;
}

/// One file a merge will write.
struct MergePlanEntry {
  std::string path;
  stdfs::path source;
  stdfs::path target;
  RestoreFile restore;
  /// The workspace file's bytes and permission bits, read before anything
  /// is written.
  std::string bytes;
  stdfs::perms mode = stdfs::perms::none;
};

/// Where a file stands against its restore entry.
enum class TargetState {
  /// It holds its earlier state: the earlier text, or nothing when the
  /// merge created it.
  Restored,
  /// It holds what the merge wrote (or is missing where it existed).
  Merged,
  /// Someone changed it since the merge.
  Changed,
};

fs::HeldLock take_merge_lock(const state::LocalState& state) {
  const stdfs::path root = agentic_root_beside(state.path());
  std::error_code ec;
  stdfs::create_directories(root, ec);
  if (ec) throw fs::errno_error(ec.value());
  return fs::HeldLock::acquire(root / "merge.lock", fs::HeldLock::Kind::Exclusive);
}

/// The temporary file a merge or an undo writes in a target's directory
/// before renaming it over the target; one name per merge, so that what a
/// killed one left behind can be found and cleared.
std::string merge_temp_name(std::string_view merge_id) {
  // Appended piece by piece: g++ 12 at -O3 takes `"." + std::string(id)`
  // for an overlapping copy and warns.
  std::string name(".");
  name.append(merge_id).append(".tmp");
  return name;
}

constexpr std::string_view kPendingJournal = ".pending.json";

stdfs::path merge_journal_dir(const state::LocalState& state) {
  return agentic_root_beside(state.path()) / "merges";
}

/// The journal of a merge made here: "<agentic>/merges/<merge id>.json", or
/// "<merge id>.pending.json" while the merge writes its files (so that the
/// next command finds a pending one by its name alone); none for an id that
/// could name another file.
std::optional<stdfs::path> merge_journal_path(const state::LocalState& state, std::string_view merge_id,
                                              bool pending) {
  if (!ids::has_id_form(merge_id, ids::prefix::kMerge)) return std::nullopt;
  return merge_journal_dir(state) /
         (std::string(merge_id) + std::string(pending ? kPendingJournal : ".json"));
}

constexpr std::string_view kUndoMarker = ".undoing";

/// The mark of an undo of the merge `merge_id` that has begun and not
/// finished: "<agentic>/merges/<merge id>.undoing", holding the stored
/// merge's artifact id.
std::optional<stdfs::path> undo_marker_path(const state::LocalState& state, std::string_view merge_id) {
  if (!ids::has_id_form(merge_id, ids::prefix::kMerge)) return std::nullopt;
  return merge_journal_dir(state) / (std::string(merge_id) + std::string(kUndoMarker));
}

void write_undo_marker(const state::LocalState& state, std::string_view merge_id,
                       std::string_view artifact_id) {
  const std::optional<stdfs::path> path = undo_marker_path(state, merge_id);
  if (!path) throw Error("invalid merge id " + std::string(merge_id));
  std::error_code ec;
  stdfs::create_directories(path->parent_path(), ec);
  if (ec) throw fs::errno_error(ec.value()).context("create " + path->parent_path().string());
  fs::atomic_write_bytes(*path, artifact_id, {.durability = fs::Durability::Flush});
}

/// Writes the journal of `artifact` under the name its "pending" says.
void write_merge_journal(const state::LocalState& state, const MergeArtifact& artifact) {
  const std::optional<stdfs::path> path = merge_journal_path(state, artifact.id, artifact.pending);
  if (!path) throw Error("invalid merge id " + artifact.id);
  std::error_code ec;
  stdfs::create_directories(path->parent_path(), ec);
  if (ec) throw fs::errno_error(ec.value()).context("create " + path->parent_path().string());
  fs::atomic_write_bytes(*path, artifact.serialize(), {.durability = fs::Durability::Flush});
}

std::optional<MergeArtifact> read_merge_journal(const stdfs::path& path) {
  const std::optional<std::string> text = fs::read_file_if_readable(path);
  if (!text) return std::nullopt;
  try {
    return json::read_record<MergeArtifact>(*text);
  } catch (...) {
    log::best_effort_failed("kelvane::agentic", "read merge journal");
    return std::nullopt;
  }
}

/// False when the stored merge `stored` cannot be one this installation
/// made, whatever mark it carries: a journal of its id names other files,
/// trees or restore data (or cannot be read), or, where there is no journal
/// (a merge made before merges kept one), a restore entry lacks the digest
/// of what the merge wrote, which every merge made here records. A record
/// that `import` brought in is told by its mark
/// (`state::ArtifactStore::is_imported_agentic_artifact`).
bool merge_made_here(const state::LocalState& state, const MergeArtifact& stored) {
  const std::optional<stdfs::path> path = merge_journal_path(state, stored.id, false);
  if (!path) return false;
  const stdfs::path pending = *merge_journal_path(state, stored.id, true);
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(*path, ec)) &&
      !stdfs::exists(stdfs::symlink_status(pending, ec))) {
    return std::all_of(stored.restore_files.begin(), stored.restore_files.end(),
                       [](const RestoreFile& restore) { return restore.merged_digest.has_value(); });
  }
  std::optional<MergeArtifact> journal = read_merge_journal(*path);
  if (!journal) journal = read_merge_journal(pending);
  return journal && journal->id == stored.id && journal->workstream_id == stored.workstream_id &&
         journal->source_root == stored.source_root && journal->workspace_path == stored.workspace_path &&
         journal->applied_files == stored.applied_files && journal->restore_files == stored.restore_files;
}

/// True when `import` (or the hosted service's global state) brought the
/// artifact `record_id` in: a record of another machine, kept as history.
bool imported_record(const state::LocalState& state, std::string_view record_id) {
  return state.artifacts().is_imported_agentic_artifact(record_id);
}

/// As `find_workstream_artifact`, but a record of this installation comes
/// before an imported copy of the same workstream, whichever is newer.
std::optional<state::AgenticArtifactRecord> find_own_workstream_artifact(const state::LocalState& state,
                                                                         std::string_view id) {
  std::optional<state::AgenticArtifactRecord> imported;
  for (state::AgenticArtifactRecord& record : state.artifacts().list_agentic_artifacts("workstream", 200)) {
    if (record.id != id && !payload_names(record, id)) continue;
    if (!imported_record(state, record.id)) return std::move(record);
    if (!imported) imported = std::move(record);
  }
  return imported;
}

/// A relative path that stays below the tree it is joined to.
bool merge_path_is_safe(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (const stdfs::path& part : stdfs::path(std::string(path))) {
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
    const auto st = stdfs::symlink_status(at, ec);
    if (ec || !stdfs::exists(st)) return false;
    if (stdfs::is_symlink(st)) return true;
  }
  return false;
}

/// The workspace lies directly in the agentic workspaces directory.
bool merge_workspace_is_ours(const state::LocalState& state, const stdfs::path& workspace) {
  const stdfs::path workspaces = agentic_root_beside(state.path()) / "workspaces";
  if (!is_safe_workstream_id(workspace.filename().string())) return false;
  const auto base = fs::canonical_path_if_reachable(workspaces.string());
  const auto parent = fs::canonical_path_if_reachable(workspace.parent_path().string());
  return base && parent && *base == *parent;
}

bool merge_workspace_exists(const stdfs::path& workspace) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::symlink_status(workspace, ec));
}

[[noreturn]] void refuse_merge(std::string message) { throw Error(std::move(message)); }

/// The regular files below the workspace directory `dir_path` (a whole
/// untracked directory with its trailing "/", as reports stored by earlier
/// builds list one), as paths relative to the workspace.
std::vector<std::string> expand_directory(const stdfs::path& workspace, const std::string& dir_path) {
  std::vector<std::string> files;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(workspace / dir_path, ec), end;
  if (ec) refuse_merge("refusing to auto-merge unreadable directory " + dir_path);
  for (; it != end; it.increment(ec)) {
    if (ec) refuse_merge("refusing to auto-merge unreadable directory " + dir_path);
    const auto st = it->symlink_status(ec);
    if (stdfs::is_directory(st)) continue;
    const std::string relative = dir_path + it->path().lexically_relative(workspace / dir_path).string();
    if (tools::is_backup_file_name(relative)) continue;
    if (!stdfs::is_regular_file(st)) refuse_merge("refusing to auto-merge non-regular file " + relative);
    files.push_back(relative);
  }
  std::sort(files.begin(), files.end());
  return files;
}

TargetState target_state(const stdfs::path& target, const RestoreFile& restore) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(target, ec);
  if (!stdfs::exists(st)) return restore.existed ? TargetState::Merged : TargetState::Restored;
  std::optional<std::string> now;
  if (stdfs::is_regular_file(st)) now = fs::read_file_if_readable(target);
  if (!now) return TargetState::Changed;
  if (restore.existed && *now == restore.content.value_or(std::string())) {
    // The earlier text with other permission bits is still the merge's
    // (it may have changed only the bits): the undo puts the bits back.
    const bool same_mode =
        !restore.mode || (st.permissions() & stdfs::perms::mask) == static_cast<stdfs::perms>(*restore.mode);
    return same_mode ? TargetState::Restored : TargetState::Merged;
  }
  if (!restore.merged_digest || content_digest(*now) == *restore.merged_digest) {
    return TargetState::Merged;
  }
  return TargetState::Changed;
}

/// Writes `bytes` over `target` through the merge's temporary file.
void replace_merge_target(const stdfs::path& target, std::string_view bytes, stdfs::perms mode,
                          std::string_view merge_id) {
  fs::atomic_write_bytes(target, bytes,
                         {.durability = fs::Durability::Flush,
                          .mode = mode,
                          .release_replaced_in_background = false,
                          .temp_name = merge_temp_name(merge_id)});
}

/// Gives `target` its earlier state again: the earlier text with its
/// earlier permission bits (a record without them keeps the file's), or no
/// file at all.
void restore_merged_file(const stdfs::path& target, const RestoreFile& restore, std::string_view merge_id) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(target, ec);
  if (restore.existed) {
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) throw fs::errno_error(ec.value());
    const stdfs::perms mode = restore.mode ? static_cast<stdfs::perms>(*restore.mode) & stdfs::perms::mask
                              : stdfs::is_regular_file(st)
                                  ? st.permissions() & stdfs::perms::mask
                                  : stdfs::perms::owner_read | stdfs::perms::owner_write |
                                        stdfs::perms::group_read | stdfs::perms::others_read;
    with_context("restore " + target.string(), [&] {
      replace_merge_target(target, restore.content.value_or(std::string()), mode, merge_id);
    });
  } else if (stdfs::exists(st)) {
    if (!stdfs::remove(target, ec) || ec)
      throw fs::errno_error(ec.value()).context("remove " + target.string());
  }
}

/// Clears what a killed merge or undo of `merge_id` may have left beside
/// the targets of `restores`.
void clear_merge_temps(const stdfs::path& source_root, const std::vector<RestoreFile>& restores,
                       std::string_view merge_id) {
  std::set<stdfs::path> dirs;
  for (const RestoreFile& restore : restores) dirs.insert((source_root / restore.path).parent_path());
  for (const stdfs::path& dir : dirs) fs::remove_file_quietly(dir / merge_temp_name(merge_id));
}

/// Removes the directories that the merge `artifact` created and that are
/// empty now, the deepest first; one that holds anything, or that is no
/// longer a directory of the source tree, stays.
void remove_created_directories(const MergeArtifact& artifact) {
  for (auto it = artifact.created_directories.rbegin(); it != artifact.created_directories.rend(); ++it) {
    if (!merge_path_is_safe(*it) || crosses_symlink(artifact.source_root, *it)) continue;
    const stdfs::path dir = artifact.source_root / *it;
    std::error_code ec;
    if (!stdfs::is_directory(stdfs::symlink_status(dir, ec)) || !stdfs::is_empty(dir, ec) || ec) continue;
    stdfs::remove(dir, ec);
  }
}

/// Puts back the files a merge wrote, from its restore data: a file that
/// holds what the merge wrote gets its earlier state; one that someone
/// changed since is left alone. False when a file could not be put back.
bool roll_back_merge(const MergeArtifact& artifact) {
  bool all = true;
  clear_merge_temps(artifact.source_root, artifact.restore_files, artifact.id);
  for (const RestoreFile& restore : artifact.restore_files) {
    // The journal was written here, but its paths are checked all the same.
    if (!merge_path_is_safe(restore.path) || crosses_symlink(artifact.source_root, restore.path)) continue;
    const stdfs::path target = artifact.source_root / restore.path;
    if (target_state(target, restore) != TargetState::Merged) continue;
    try {
      restore_merged_file(target, restore, artifact.id);
    } catch (...) {
      log::best_effort_failed("kelvane::agentic", "restore merged file");
      all = false;
    }
  }
  if (all) remove_created_directories(artifact);
  return all;
}

/// Removes the stored record of the merge `merge_id` (a pending one: among
/// the newest).
void remove_merge_records(const state::LocalState& state, std::string_view workstream_id,
                          std::string_view merge_id) {
  for (const state::AgenticArtifactRecord& record :
       state.artifacts().list_agentic_artifacts(std::string("merge"), 200)) {
    if (record.scope == workstream_id && payload_names(record, merge_id)) {
      state.artifacts().remove_agentic_artifact(record.id);
    }
  }
}

/// Takes back a merge that did not finish: its files, then its record,
/// then its journal. Left for the next time when a file cannot be put
/// back.
void take_back_merge(const state::LocalState& state, const MergeArtifact& artifact) {
  if (!roll_back_merge(artifact)) return;
  remove_merge_records(state, artifact.workstream_id, artifact.id);
  fs::remove_file_quietly(*merge_journal_path(state, artifact.id, false));
  fs::remove_file_quietly(*merge_journal_path(state, artifact.id, true));
}

void finish_interrupted_merges_locked(const state::LocalState& state) {
  std::error_code ec;
  std::vector<stdfs::path> journals;
  for (stdfs::directory_iterator it(merge_journal_dir(state), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(kPendingJournal)) journals.push_back(it->path());
  }
  for (const stdfs::path& journal : journals) {
    const std::optional<MergeArtifact> artifact = read_merge_journal(journal);
    if (!artifact || merge_journal_path(state, artifact->id, true) != journal) continue;
    try {
      take_back_merge(state, *artifact);
    } catch (...) {
      // Tried again by the next merge, undo or listing.
      log::best_effort_failed("kelvane::agentic", "take back interrupted merge");
    }
  }
}

/// The stored report of `workstream_id` with `change` applied, stored back
/// under the title "{label} {status}"; nothing when there is none.
void update_stored_workstream(const state::LocalState& state, std::string_view workstream_id,
                              const std::function<bool(WorkstreamReport&)>& change) {
  try {
    // This installation's own record: an imported copy is history.
    const std::optional<state::AgenticArtifactRecord> record =
        find_own_workstream_artifact(state, workstream_id);
    if (!record || imported_record(state, record->id)) return;
    WorkstreamReport report = WorkstreamReport::deserialize(record->payload);
    if (report.id != workstream_id || !change(report)) return;
    state.artifacts().update_agentic_artifact_payload(record->id, report.label + " " + report.status, report);
  } catch (...) {
    // The merge records tell the same; the status is for the listings.
    log::best_effort_failed("kelvane::agentic", "update stored workstream status");
  }
}

/// True when the stored merge `merge_id` is one that was undone.
bool merge_record_undone(const state::LocalState& state, const std::optional<std::string>& merge_id) {
  if (!merge_id) return false;
  try {
    const std::optional<state::AgenticArtifactRecord> record =
        state.artifacts().get_agentic_artifact(*merge_id);
    return record && record->kind == "merge" && MergeArtifact::deserialize(record->payload).undone_at;
  } catch (...) {
    log::best_effort_failed("kelvane::agentic", "read stored merge");
    return false;
  }
}

/// A merge of this workstream made here and not undone stands in the way
/// (an imported record is history and names no tree of this machine).
void refuse_if_already_merged(const state::LocalState& state, const WorkstreamReport& report) {
  // A stored "merged" whose merge says undone is the status an undo could
  // not store: the merge records are what count.
  bool merged =
      report.status == workstream_status::kMerged && !merge_record_undone(state, report.merge_artifact_id);
  for (const state::AgenticArtifactRecord& record :
       state.artifacts().list_agentic_artifacts(std::string("merge"), 200)) {
    if (merged) break;
    if (record.scope != report.id || imported_record(state, record.id)) continue;
    try {
      const MergeArtifact artifact = MergeArtifact::deserialize(record.payload);
      merged = artifact.workstream_id == report.id && !artifact.undone_at && !artifact.pending &&
               merge_made_here(state, artifact);
    } catch (...) {
      log::best_effort_failed("kelvane::agentic", "read merge record");
    }
  }
  if (merged) refuse_merge("workstream " + report.id + " is already merged");
}

/// Reads what each entry will write, before anything is written.
void load_merge_sources(std::vector<MergePlanEntry>& plan) {
  for (MergePlanEntry& entry : plan) {
    with_context("copy " + entry.source.string() + " to " + entry.target.string(), [&] {
      std::error_code ec;
      const auto st = stdfs::status(entry.source, ec);
      if (ec) throw fs::errno_error(ec.value());
      entry.mode = st.permissions() & stdfs::perms::mask;
      entry.bytes = fs::read_file(entry.source);
    });
    entry.restore.merged_digest = content_digest(entry.bytes);
  }
}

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
        if (high_risk_path(file)) refuse_merge("refusing to auto-merge high-risk path " + file);
        paths.push_back(std::move(file));
      }
    } else {
      paths.push_back(path);
    }
  }

  std::optional<std::set<std::string>> edits;
  std::optional<std::set<std::string>> since_base;
  if (report.isolation == isolation::kGitWorktree && !paths.empty()) {
    edits = source_tree_edits(report.source_root, stop);
    since_base = source_changes_since_base(report.source_root, report.workspace_path, std::move(stop));
    if (!edits || !since_base)
      refuse_merge("refusing to auto-merge: cannot read the state of " + report.source_root.string());
  } else if (report.isolation == isolation::kTempCopy && !paths.empty()) {
    // A copy compares the tree with what it held when it was made.
    if (const auto base = read_copy_base(report.workspace_path)) {
      since_base = copy_sources_changed_since_base(report.source_root, *base, paths);
    }
  }

  std::vector<MergePlanEntry> plan;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    MergePlanEntry entry{path, report.workspace_path / path, report.source_root / path, {}, {}, {}};
    std::error_code ec;
    const auto source_status = stdfs::symlink_status(entry.source, ec);
    if (!stdfs::exists(source_status) && !crosses_symlink(report.workspace_path, path)) {
      // Gone from the workspace: the copy it would come to fails as such.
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
      const bool created =
          std::any_of(report.changed_files.begin(), report.changed_files.end(), [&](const auto& c) {
            return c.status == change_status::kCreated &&
                   (c.path == path || (c.path.ends_with('/') && path.starts_with(c.path)));
          });
      if (created) {
        // A file the user committed there since the start, or one they
        // keep there uncommitted.
        if (since_base && since_base->contains(path))
          refuse_merge(std::string(kChangedSinceStartReason) + path);
        refuse_merge("refusing to auto-merge over uncommitted changes " + path);
      }
      if (!stdfs::is_regular_file(st)) refuse_merge("refusing to auto-merge non-regular file " + path);
      std::string old;
      try {
        old = fs::read_file(entry.target);
      } catch (...) {
        log::best_effort_failed("kelvane::agentic", "read file to merge over");
        refuse_merge("refusing to auto-merge unreadable file " + path);
      }
      if (!text::is_valid_utf8(old)) refuse_merge("refusing to auto-merge non-text file " + path);
      entry.restore.existed = true;
      entry.restore.mode = static_cast<std::uint32_t>(st.permissions() & stdfs::perms::mask);
      entry.restore.content = std::move(old);
    }
    // The worker's copy was made from the base version: over a newer one
    // it would take the user's work back out.
    if (since_base && since_base->contains(path)) refuse_merge(std::string(kChangedSinceStartReason) + path);
    plan.push_back(std::move(entry));
  }
  return plan;
}

/// The directories below `source_root` that writing the plan's files will
/// create, parents first, each once.
std::vector<std::string> directories_to_create(const stdfs::path& source_root,
                                               const std::vector<MergePlanEntry>& plan) {
  std::vector<std::string> created;
  std::set<std::string> seen;
  for (const MergePlanEntry& entry : plan) {
    stdfs::path relative;
    const stdfs::path parent = stdfs::path(entry.path).parent_path();
    for (const stdfs::path& part : parent) {
      relative /= part;
      std::error_code ec;
      if (stdfs::exists(stdfs::symlink_status(source_root / relative, ec))) continue;
      if (seen.insert(relative.generic_string()).second) created.push_back(relative.generic_string());
    }
  }
  return created;
}

}  // namespace

MergeOutcome merge_workstream_report(const state::LocalState& state, const WorkstreamReport& report,
                                     std::stop_token stop, const MergeStepHook& on_step) {
  if (!report.safe_to_merge) {
    std::string reasons;
    for (const std::string& r : report.risk_reasons) reasons += (reasons.empty() ? "" : "; ") + r;
    refuse_merge("workstream " + report.id + " is not marked safe to merge: " + reasons);
  }
  const fs::HeldLock merging = take_merge_lock(state);
  finish_interrupted_merges_locked(state);
  refuse_if_already_merged(state, report);
  if (!report.changed_files.empty() && !merge_workspace_exists(report.workspace_path)) {
    refuse_merge("workstream " + report.id + " cannot be merged: its workspace " +
                 report.workspace_path.string() + " no longer exists");
  }
  if (!report.changed_files.empty() && !merge_workspace_is_ours(state, report.workspace_path)) {
    refuse_merge("refusing to merge a workspace outside the agentic workspaces: " +
                 report.workspace_path.string());
  }
  std::vector<MergePlanEntry> plan = plan_merge(report, std::move(stop));
  load_merge_sources(plan);

  MergeArtifact artifact;
  artifact.id = ids::new_id(ids::prefix::kMerge);
  artifact.workstream_id = report.id;
  artifact.source_root = report.source_root;
  artifact.workspace_path = report.workspace_path;
  for (const MergePlanEntry& entry : plan) {
    artifact.applied_files.push_back(entry.path);
    artifact.restore_files.push_back(entry.restore);
  }
  artifact.created_directories = directories_to_create(report.source_root, plan);
  artifact.created_at = time::now_utc();
  artifact.pending = true;
  // Known before the first file is written: a merge killed part-way is
  // taken back by whatever comes next.
  write_merge_journal(state, artifact);
  std::optional<state::AgenticArtifactRecord> row;
  try {
    row = state.artifacts().record_agentic_artifact("merge", report.id, "Merge " + report.id,
                                                    artifact.to_value());
    for (std::size_t written = 0; written < plan.size(); ++written) {
      if (on_step) on_step(written);
      const MergePlanEntry& entry = plan[written];
      std::error_code ec;
      stdfs::create_directories(entry.target.parent_path(), ec);
      if (ec) throw fs::errno_error(ec.value());
      with_context("copy " + entry.source.string() + " to " + entry.target.string(),
                   [&] { replace_merge_target(entry.target, entry.bytes, entry.mode, artifact.id); });
    }
    if (on_step) on_step(plan.size());
    artifact.pending = false;
    state.artifacts().update_agentic_artifact_payload(row->id, std::nullopt, artifact.to_value());
    write_merge_journal(state, artifact);
    fs::remove_file_quietly(*merge_journal_path(state, artifact.id, true));
  } catch (...) {
    try {
      take_back_merge(state, artifact);
    } catch (...) {
      // The journal stays pending: the next merge, undo or listing tries.
      log::best_effort_failed("kelvane::agentic", "take back failed merge");
    }
    throw;
  }
  update_stored_workstream(state, report.id, [&](WorkstreamReport& stored) {
    stored.status = std::string(workstream_status::kMerged);
    stored.merge_artifact_id = row->id;
    return true;
  });
  const std::size_t count = artifact.applied_files.size();
  return MergeOutcome{row->id, report.id, std::move(artifact.applied_files),
                      "merged " + std::to_string(count) + " file(s)"};
}

std::optional<state::AgenticArtifactRecord> find_workstream_artifact(const state::LocalState& state,
                                                                     std::string_view id) {
  for (state::AgenticArtifactRecord& record :
       state.artifacts().list_agentic_artifacts("workstream", 200, state::ArtifactOrigin::Local)) {
    if (record.id == id) return std::move(record);
    if (payload_names(record, id)) return std::move(record);
  }
  return std::nullopt;
}

std::optional<state::AgenticArtifactRecord> find_agentic_artifact_or_workstream(
    const state::LocalState& state, std::string_view id) {
  if (auto record = state.artifacts().get_agentic_artifact(id)) return record;
  return find_workstream_artifact(state, id);
}

MergeOutcome merge_workstream_by_id(const state::LocalState& state, std::string_view id,
                                    std::stop_token stop) {
  std::optional<state::AgenticArtifactRecord> record = state.artifacts().get_agentic_artifact(id);
  if (!record) {
    try {
      record = find_own_workstream_artifact(state, id);
    } catch (...) {
      log::best_effort_failed("kelvane::agentic", "find own workstream to merge");
      record.reset();
    }
    if (!record) refuse_merge("workstream '" + std::string(id) + "' not found");
  }
  // Refused before its report is read (which could store it as failed): a
  // workstream of another machine names trees and a workspace of there.
  if (imported_record(state, record->id)) {
    std::string workstream_id = stored_workstream_id(record->payload);
    if (workstream_id.empty()) workstream_id = std::string(id);
    refuse_merge("workstream " + workstream_id + " was imported and cannot be merged here");
  }
  const WorkstreamReport report = read_stored_workstream(state, *record);
  return merge_workstream_report(state, report, std::move(stop));
}

MergeOutcome undo_merge_by_id(const state::LocalState& state, const std::optional<std::string>& id,
                              const MergeStepHook& on_step) {
  const fs::HeldLock merging = take_merge_lock(state);
  finish_interrupted_merges_locked(state);
  std::optional<state::AgenticArtifactRecord> record;
  if (id) {
    record = state.artifacts().get_agentic_artifact(*id);
    if (!record) refuse_merge("merge artifact '" + *id + "' not found");
  } else {
    // This installation's latest: an imported merge is history and never
    // stands in front of the user's own.
    record = state.artifacts().latest_agentic_artifact(std::string("merge"), state::ArtifactOrigin::Local);
    if (!record) refuse_merge("no merge artifact found");
  }
  MergeArtifact artifact = MergeArtifact::deserialize(record->payload);
  // History from elsewhere, refused before anything of it is looked at: its
  // paths name trees of another machine.
  if (imported_record(state, record->id)) {
    refuse_merge("merge " + artifact.id + " was imported and cannot be undone here");
  }
  if (artifact.undone_at) refuse_merge("merge " + artifact.id + " was already undone");
  if (!artifact.restore_files.empty() && !merge_workspace_is_ours(state, artifact.workspace_path)) {
    refuse_merge("refusing to undo a merge from outside the agentic workspaces: " +
                 artifact.workspace_path.string());
  }
  for (const RestoreFile& restore : artifact.restore_files) {
    if (!merge_path_is_safe(restore.path)) refuse_merge("refusing to undo unsafe path " + restore.path);
    if (crosses_symlink(artifact.source_root, restore.path)) {
      refuse_merge("refusing to undo through symbolic link " + restore.path);
    }
  }
  // A record that this installation cannot have written (one brought in
  // before imports were marked, or changed since) could name any text.
  if (!merge_made_here(state, artifact)) {
    refuse_merge("merge " + artifact.id + " was imported and cannot be undone here");
  }
  // Check every file before touching any. One that already holds its
  // earlier state was put back by an undo that did not finish.
  std::vector<const RestoreFile*> due;
  for (const RestoreFile& restore : artifact.restore_files) {
    switch (target_state(artifact.source_root / restore.path, restore)) {
      case TargetState::Restored:
        break;
      case TargetState::Merged:
        due.push_back(&restore);
        break;
      case TargetState::Changed:
        refuse_merge("file changed since merge: " + restore.path);
    }
  }
  clear_merge_temps(artifact.source_root, artifact.restore_files, artifact.id);
  // Known before the first file is put back: an undo that a kill stops
  // part-way is shown as such until it is run again.
  write_undo_marker(state, artifact.id, record->id);
  for (std::size_t restored = 0; restored < due.size(); ++restored) {
    if (on_step) on_step(restored);
    restore_merged_file(artifact.source_root / due[restored]->path, *due[restored], artifact.id);
  }
  remove_created_directories(artifact);
  if (on_step) on_step(due.size());
  artifact.undone_at = time::now_utc();
  artifact.pending = false;
  state.artifacts().update_agentic_artifact_payload(record->id, std::string("Merge undone"), artifact);
  fs::remove_file_quietly(*undo_marker_path(state, artifact.id));
  std::error_code pending_ec;
  if (stdfs::exists(*merge_journal_path(state, artifact.id, true), pending_ec)) {
    // A merge whose taking back could not finish, undone instead: no longer
    // pending.
    try {
      write_merge_journal(state, artifact);
      fs::remove_file_quietly(*merge_journal_path(state, artifact.id, true));
    } catch (...) {
      log::best_effort_failed("kelvane::agentic", "mark merge journal undone");
    }
  }
  update_stored_workstream(state, artifact.workstream_id, [&](WorkstreamReport& stored) {
    if (stored.status != workstream_status::kMerged || stored.merge_artifact_id != record->id) return false;
    stored.merge_artifact_id = std::nullopt;
    // Mergeable again only while its workspace is there: the run or the
    // sweep removes that of a merged workstream.
    if (!stored.changed_files.empty() && !merge_workspace_exists(stored.workspace_path)) {
      mark_workspace_removed(stored, kWorkspaceMergedAwayReason);
    } else {
      stored.status = std::string(workstream_status::kReadyToMerge);
    }
    return true;
  });
  return MergeOutcome{record->id, artifact.workstream_id, artifact.applied_files, "merge undone"};
}

std::map<std::string, std::string> interrupted_undos(const state::LocalState& state) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (stdfs::directory_iterator it(merge_journal_dir(state), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kUndoMarker)) continue;
    try {
      const std::string artifact_id = fs::read_file(it->path());
      const std::optional<state::AgenticArtifactRecord> record =
          state.artifacts().get_agentic_artifact(artifact_id);
      if (!record || record->kind != "merge" || imported_record(state, record->id)) continue;
      const MergeArtifact artifact = MergeArtifact::deserialize(record->payload);
      if (artifact.undone_at || name != artifact.id + std::string(kUndoMarker)) continue;
      found.emplace(artifact.workstream_id, record->id);
    } catch (...) {
      // A mark that cannot be read names no undo.
      log::best_effort_failed("kelvane::agentic", "read undo mark");
    }
  }
  return found;
}

std::string interrupted_undo_note(std::string_view merge_artifact_id) {
  return "undo interrupted: run `kelvane agents undo " + std::string(merge_artifact_id) + "` again";
}

void finish_interrupted_merges(const state::LocalState& state) {
  try {
    const fs::HeldLock merging = take_merge_lock(state);
    finish_interrupted_merges_locked(state);
  } catch (...) {
    // Tried again by the next merge, undo or listing.
    log::best_effort_failed("kelvane::agentic", "finish interrupted merges");
  }
}

}  // namespace kelvane::agentic
