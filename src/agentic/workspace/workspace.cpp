#include "agentic/workspace/workspace.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agentic/agentic.hpp"
#include "agentic/worker/workstream_report.hpp"
#include "agentic/workspace/git_command.hpp"
#include "agentic/workspace/stored_workstreams.hpp"
#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/canonical_path.hpp"
#include "fs/fd_io.hpp"
#include "fs/read_file.hpp"
#include "fs/write_file.hpp"
#include "json/nlohmann_bridge.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "state/artifact_store.hpp"
#include "state/key_digest.hpp"
#include "text/debug_escape.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
#include "walk/walk.hpp"

namespace kelvane::agentic {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kGeneratedNames = {".git",   "dist",   ".next",       "build",
                                                             "target", ".cache", "node_modules"};

[[noreturn]] void throw_workspace_io(const std::error_code& ec) { throw fs::errno_error(ec.value()); }

[[noreturn]] void throw_bad_workstream_id(std::string_view id) {
  std::string shown;
  text::append_debug_escaped(shown, id);
  throw Error("invalid workstream id `" + shown + "`");
}

std::string workspace_lossy_name(const stdfs::path& p) { return text::utf8_lossy(p.filename().string()); }

/// Inside a git repository: a directory at or above `dir` holds ".git".
bool workspace_source_in_repo(const stdfs::path& dir) {
  std::error_code ec;
  for (stdfs::path p = dir;; p = p.parent_path()) {
    if (stdfs::exists(symlink_status(p / ".git", ec))) return true;
    if (p == p.parent_path() || p.empty()) return false;
  }
}

stdfs::path claims_lock_path(const stdfs::path& workspaces) {
  return workspaces.parent_path() / "workspaces.lock";
}

/// Where copies keep the records of what they started from.
stdfs::path copy_bases_dir(const stdfs::path& workspaces) { return workspaces.parent_path() / "copy-bases"; }

stdfs::path claim_lock_path(const stdfs::path& workspaces, std::string_view id) {
  return workspaces / (std::string(id) + ".lock");
}

// Adding or removing a worktree makes git read the administrative files of
// every other worktree of the repository (it refuses a branch checked out
// elsewhere), and it fails on one that another git is writing at that
// moment ("failed to read .../commondir"). This program's own worktree
// changes are therefore made one at a time, across its processes. Without
// the lock (its file cannot be opened) the change goes ahead as before: the
// lock only keeps git's race away, nothing depends on it.
std::optional<fs::HeldLock> hold_worktree_changes(const stdfs::path& workspaces) {
  try {
    return fs::HeldLock::acquire(workspaces.parent_path() / "worktree-changes.lock",
                                 fs::HeldLock::Kind::Exclusive);
  } catch (...) {
    log::best_effort_failed("kelvane::agentic", "hold the worktree changes lock");
    return std::nullopt;
  }
}

/// True when `candidate` is a direct child of the (existing) workspaces
/// directory, by the canonical form of its parent; its last component is
/// not resolved, so a link there is removed as a link.
bool workspace_removable(const stdfs::path& workspaces, const stdfs::path& candidate) {
  const std::string name = candidate.filename().string();
  if (!is_safe_workstream_id(name)) return false;
  const auto base = fs::canonical_path_if_reachable(workspaces.string());
  const auto parent = fs::canonical_path_if_reachable(candidate.parent_path().string());
  return base && parent && *base == *parent;
}

// Removes what is at `p`; the error when something stays.
std::error_code remove_workspace_tree(const stdfs::path& p) {
  std::error_code status_ec;
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(p, status_ec))) stdfs::remove_all(p, ec);
  return ec;
}

// Runs a clean-up's git command, which never throws: git missing or
// refusing changes nothing here. Why it failed (git's own words, or why it
// could not be run); nothing when it succeeded.
std::optional<std::string> run_cleanup_git(const stdfs::path& dir, std::vector<std::string> args,
                                           const std::stop_token& stop) {
  try {
    const process::Result r = run_git(dir, std::move(args), stop);
    if (r.success()) return std::nullopt;
    const std::string said(text::trim(text::utf8_lossy(r.err.bytes)));
    return said.empty() ? std::string("git failed") : said;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

bool branch_still_there(const stdfs::path& root, const std::string& branch, const std::stop_token& stop) {
  const auto r = run_git_if_started(root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, stop);
  return r && r->success();
}

/// Takes the worktree at `path` (a workspace directory) out of git's
/// books, under the worktree changes lock: its entry in `repo` (with
/// `force_locked`, even a locked one, as a half-made add leaves it), then
/// `branch` from `branch_repo` when one is given. Why the branch stays, when
/// it does; a branch that was not there is no failure.
std::optional<std::string> remove_worktree_entry(const stdfs::path& repo, const stdfs::path& path,
                                                 const stdfs::path& branch_repo,
                                                 const std::optional<std::string>& branch, bool force_locked,
                                                 const std::stop_token& stop) {
  const auto changing = hold_worktree_changes(path.parent_path());
  std::vector<std::string> args{"worktree", "remove", "--force"};
  if (force_locked) args.emplace_back("--force");
  args.push_back(path.string());
  (void)run_cleanup_git(repo, std::move(args), stop);
  if (!branch) return std::nullopt;
  const auto failed = run_cleanup_git(branch_repo, {"branch", "-D", *branch}, stop);
  if (!failed || !branch_still_there(branch_repo, *branch, stop)) return std::nullopt;
  return "branch " + *branch + ": " + *failed;
}

// Removes the workspace directory `p`; why it stays, when it does.
std::optional<std::string> workspace_tree_left(const stdfs::path& p) {
  if (const std::error_code ec = remove_workspace_tree(p)) {
    return "remove " + text::utf8_lossy(p.string()) + ": " + ec.message();
  }
  return std::nullopt;
}

// What a clean-up left behind goes to the log: nothing else reports it, and
// a branch or directory left over is otherwise found only by hand.
void log_left_behind(const stdfs::path& path, const std::vector<std::string>& left) {
  if (left.empty()) return;
  std::string causes;
  for (const std::string& cause : left) causes += (causes.empty() ? "" : "; ") + cause;
  KLOG_EVENT(log::Level::Warn, "kelvane::agentic", "failed to clean up agentic workspace",
             {"workspace", text::utf8_lossy(path.string())}, {"error", causes});
}

/// Removes the workspace directory `dir`, whose claim the caller holds: for
/// a worktree first its entry and its branch, in the repository the
/// worktree belongs to (git can no longer be run from inside it once it is
/// gone). A link in the workspaces directory is no workspace: it goes as a
/// link.
void remove_claimed_workspace(const stdfs::path& dir, const std::stop_token& stop) {
  std::vector<std::string> left;
  std::error_code link_ec;
  if (!stdfs::is_symlink(stdfs::symlink_status(dir, link_ec))) {
    if (const auto top = git_root(dir, stop)) {
      std::optional<stdfs::path> common;
      if (const auto r =
              run_git_if_started(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, stop)) {
        const std::string out = text::utf8_lossy(r->out.bytes);
        if (r->success() && !text::trim(out).empty()) common = stdfs::path(std::string(text::trim(out)));
      }
      if (auto branch_left = remove_worktree_entry(*top, dir, common.value_or(*top),
                                                   worktree_branch(workspace_lossy_name(dir)), false, stop)) {
        left.push_back(std::move(*branch_left));
      }
    }
  }
  if (auto tree_left = workspace_tree_left(dir)) left.push_back(std::move(*tree_left));
  log_left_behind(dir, left);
}

/// What the sweep makes of a workspace by its stored workstream.
enum class KeptWorkspace {
  /// Its workstream may still be merged: it stays.
  Needed,
  /// Its workstream could have been merged, but it is older than the kept
  /// age: it goes, and the workstream is no longer offered for a merge.
  Expired,
  /// Nothing needs it.
  Unneeded,
};

/// The "kelvane-" branches of the repository whose top level is `top`.
std::set<std::string> kelvane_branches(const stdfs::path& top, const std::stop_token& stop) {
  std::set<std::string> branches;
  const auto r =
      run_git_if_started(top, {"for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads/kelvane-*"}, stop);
  if (!r || !r->success()) return branches;
  std::string_view rest = r->out.bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end != 0) branches.emplace(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return branches;
}

/// Takes the worktree entry and the branch of the workstream `id`, whose
/// workspace directory is gone, out of the repository whose top level is
/// `top`, unless a run claims the id (it may be making the workspace now).
void remove_branch_of_gone_workspace(const stdfs::path& workspaces, const stdfs::path& top,
                                     const std::string& id, const std::stop_token& stop) {
  const stdfs::path dir = workspaces / id;
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(dir, ec))) return;
  const std::shared_ptr<WorkspaceClaim> claim = WorkspaceClaim::try_take(workspaces, id);
  if (!claim || stdfs::exists(stdfs::symlink_status(dir, ec))) return;
  // git still books the missing worktree (unless the user pruned it), and
  // refuses to delete a branch checked out there.
  if (auto branch_left = remove_worktree_entry(top, dir, top, worktree_branch(id), false, stop)) {
    log_left_behind(dir, {*branch_left});
  }
}

/// The sweep's pass over the branches of workspaces that are gone (removed
/// by hand, the worktree perhaps pruned): only the records tell where they
/// are. One look at the branches per repository; a branch goes only for a
/// workstream of this installation whose workspace is gone.
void sweep_branches_of_gone_workspaces(const state::LocalState& state, const stdfs::path& workspaces,
                                       const std::stop_token& stop) {
  std::map<std::string, std::vector<std::string>> ids_by_root;
  for (const state::AgenticArtifactRecord& record :
       state.artifacts().list_agentic_artifacts("workstream", 200, state::ArtifactOrigin::Local)) {
    const nlohmann::json& payload = record.payload;
    if (!json::is_object(payload)) continue;
    const std::string id = stored_workstream_id(payload);
    const std::string* root = json::string_member(payload, "source_root");
    const std::string* isolation = json::string_member(payload, "isolation");
    if (!is_safe_workstream_id(id) || root == nullptr) continue;
    if (isolation != nullptr && *isolation == isolation::kTempCopy) continue;
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(workspaces / id, ec))) continue;
    ids_by_root[*root].push_back(id);
  }
  for (const auto& [root, ids] : ids_by_root) {
    if (stop.stop_requested()) return;
    const std::optional<stdfs::path> top = git_root(stdfs::path(root), stop);
    if (!top) continue;
    const std::set<std::string> branches = kelvane_branches(*top, stop);
    for (const std::string& id : ids) {
      if (branches.contains(worktree_branch(id))) remove_branch_of_gone_workspace(workspaces, *top, id, stop);
    }
  }
}

KeptWorkspace judge_kept_workspace(const std::optional<state::AgenticArtifactRecord>& record,
                                   time::Timestamp now) {
  if (!record || !workspace_kept_for(stored_workstream_status(record->payload))) {
    return KeptWorkspace::Unneeded;
  }
  return now - record->created_at <= kKeptWorkspaceAge ? KeptWorkspace::Needed : KeptWorkspace::Expired;
}

}  // namespace

stdfs::path agentic_root(const config::RuntimeConfig& config) {
  return agentic_root_beside(config.paths.state_db_path);
}

stdfs::path agentic_root_beside(const stdfs::path& state_db_path) {
  stdfs::path parent = state_db_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "agentic";
}

stdfs::path workspaces_dir(const config::RuntimeConfig& config) {
  return workspaces_dir_beside(config.paths.state_db_path);
}

stdfs::path workspaces_dir_beside(const stdfs::path& state_db_path) {
  return agentic_root_beside(state_db_path) / "workspaces";
}

bool is_in_workspaces_dir(const stdfs::path& workspaces, const stdfs::path& path) {
  return workspace_removable(workspaces, path);
}

std::string display_path(const stdfs::path& root, const stdfs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end() && p != path.end(); ++r, ++p) {
    if (*r != *p) break;
  }
  if (r != root.end()) return text::utf8_lossy(path.string());
  stdfs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return text::utf8_lossy(rest.string());
}

bool is_large_generated_path(const stdfs::path& path) {
  for (const stdfs::path& component : path) {
    const std::string name = text::utf8_lossy(component.string());
    for (std::string_view generated : kGeneratedNames) {
      if (name == generated) return true;
    }
  }
  return false;
}

std::string worktree_branch(std::string_view workstream_id) {
  std::string branch = "kelvane-";
  for (char c : workstream_id) branch += c == '_' ? '-' : c;
  return branch;
}

bool is_safe_workstream_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > 255) return false;
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

walk::Walker workspace_walker(const stdfs::path& root, const stdfs::path& leave_out) {
  walk::IgnoreSources sources;
  const bool in_repo = workspace_source_in_repo(root);
  sources.gitignore = in_repo;
  sources.git_exclude = in_repo;
  sources.global_excludes = in_repo;
  walk::Walker walker(root);
  walker.ignore_sources(sources);
  // Everything below a generated directory carries its name, so pruning it
  // leaves out exactly what testing each entry would.
  walker.filter_entry([leave = leave_out.string()](const walk::Entry& e) {
    if (!leave.empty() && e.path == leave) return false;
    return !is_large_generated_path(stdfs::path(e.path));
  });
  return walker;
}

std::string content_digest(std::string_view bytes) {
  state::KeyDigester digester;
  digester.add(bytes);
  const state::Digest d = digester.digest();
  return fmt::format("{:016x}{:016x}", d[0], d[1]);
}

stdfs::path copy_base_path(const stdfs::path& workspace) {
  return copy_bases_dir(workspace.parent_path()) / (workspace.filename().string() + ".json");
}

std::optional<std::map<std::string, std::string>> read_copy_base(const stdfs::path& workspace) {
  std::optional<std::string> text;
  try {
    text = fs::read_file_if_exists(copy_base_path(workspace));
  } catch (...) {
    log::best_effort_failed("kelvane::agentic", "read copy base of workspace");
    return std::nullopt;
  }
  if (!text) return std::nullopt;  // not a copied workspace
  const std::optional<json::Data> value = json::parse_data_if_valid(*text);
  if (!value || !json::is_object(*value)) return std::nullopt;
  std::map<std::string, std::string> base;
  json::Value members = json::from_nlohmann(*value);
  for (json::Member& member : members.as_object()) {
    if (!member.value.is_string()) return std::nullopt;
    base.emplace(std::move(member.key), std::move(member.value.as_string()));
  }
  return base;
}

void copy_workspace(const stdfs::path& source, const stdfs::path& destination, std::stop_token stop,
                    std::map<std::string, std::string>* digests) {
  std::error_code ec;
  stdfs::create_directories(destination, ec);
  if (ec) throw_workspace_io(ec);

  const std::string base = source.string();
  const std::size_t prefix = base.size() + (base.ends_with('/') ? 0 : 1);
  std::optional<Error> failure;
  const std::optional<std::string> own = fs::canonical_path_if_reachable(destination.string());
  const std::string own_base = copy_base_path(own ? stdfs::path(*own) : destination).string();
  workspace_walker(source, own ? stdfs::path(*own) : destination).run([&](const walk::Entry& e) {
    if (stop.stop_requested()) {
      failure = Error("copy cancelled");
      return false;
    }
    if (e.depth == 0 || e.path == own_base) return true;
    if (is_large_generated_path(stdfs::path(e.path))) return true;
    const stdfs::path target = destination / std::string(e.path.substr(prefix));
    std::error_code err;
    if (e.type == walk::FileType::Directory) {
      stdfs::create_directories(target, err);
      if (err) failure = fs::errno_error(err.value());
    } else if (e.type == walk::FileType::Regular) {
      stdfs::create_directories(target.parent_path(), err);
      if (err) {
        failure = fs::errno_error(err.value());
      } else {
        stdfs::copy_file(stdfs::path(e.path), target, stdfs::copy_options::overwrite_existing, err);
        if (err) {
          failure = std::move(
              fs::errno_error(err.value()).context("copy " + std::string(e.path) + " to " + target.string()));
        } else if (digests != nullptr) {
          // What the copy holds is what the source held: the base a later
          // merge checks the source against.
          try {
            (*digests)[text::utf8_lossy(e.path.substr(prefix))] = content_digest(fs::read_file(target));
          } catch (const Error& read_error) {
            failure = read_error;
          }
        }
      }
    }
    return !failure.has_value();
  });
  if (failure) throw std::move(*failure);
}

std::shared_ptr<WorkspaceClaim> WorkspaceClaim::take(const stdfs::path& workspaces,
                                                     std::string_view workstream_id) {
  std::shared_ptr<WorkspaceClaim> claim = try_take(workspaces, workstream_id);
  if (!claim) throw Error("workspace " + std::string(workstream_id) + " is in use");
  return claim;
}

std::shared_ptr<WorkspaceClaim> WorkspaceClaim::try_take(const stdfs::path& workspaces,
                                                         std::string_view workstream_id) {
  if (!is_safe_workstream_id(workstream_id)) {
    throw_bad_workstream_id(workstream_id);
  }
  std::error_code ec;
  stdfs::create_directories(workspaces, ec);
  if (ec) throw_workspace_io(ec);
  // Shared: claims of different ids go side by side; only a sweep excludes
  // them, while it deletes lock files.
  const fs::HeldLock claiming =
      fs::HeldLock::acquire(claims_lock_path(workspaces), fs::HeldLock::Kind::Shared);
  auto lock =
      fs::HeldLock::try_acquire(claim_lock_path(workspaces, workstream_id), fs::HeldLock::Kind::Exclusive);
  if (!lock) return nullptr;
  return std::shared_ptr<WorkspaceClaim>(
      new WorkspaceClaim(workspaces, std::string(workstream_id), std::move(*lock)));
}

WorkspaceClaim::~WorkspaceClaim() {
  try {
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(workspaces_ / id_, ec))) return;  // the lock goes on its own
    const fs::HeldLock sweeping =
        fs::HeldLock::acquire(claims_lock_path(workspaces_), fs::HeldLock::Kind::Exclusive);
    fs::remove_file_quietly(copy_base_path(workspaces_ / id_));
    lock_.remove_and_release();
  } catch (...) {
    // Letting go of a claim never fails; the lock file stays for the sweep.
    log::best_effort_failed("kelvane::agentic", "let go of workspace claim");
  }
}

void WorkspaceClaim::remove_workspace(std::stop_token stop) const {
  const stdfs::path dir = workspaces_ / id_;
  try {
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(dir, ec)) || !workspace_removable(workspaces_, dir)) return;
    remove_claimed_workspace(dir, stop);
  } catch (...) {
    // Removal never reports.
    log::best_effort_failed("kelvane::agentic", "remove workspace");
  }
}

void IsolatedWorkspace::cleanup(const config::RuntimeConfig& config, std::stop_token stop) const {
  const stdfs::path workspaces = workspaces_dir(config);
  if (!workspace_removable(workspaces, path)) return;
  std::vector<std::string> left;
  if (isolation == isolation::kGitWorktree) {
    if (auto branch_left = remove_worktree_entry(source_root, path, source_root,
                                                 worktree_branch(workspace_lossy_name(path)), false, stop)) {
      left.push_back(std::move(*branch_left));
    }
  }
  if (auto tree_left = workspace_tree_left(path)) left.push_back(std::move(*tree_left));
  log_left_behind(path, left);
}

IsolatedWorkspace create_isolated_workspace(const config::RuntimeConfig& config, const stdfs::path& cwd,
                                            std::string_view workstream_id, std::stop_token stop) {
  if (!is_safe_workstream_id(workstream_id)) {
    throw_bad_workstream_id(workstream_id);
  }
  const stdfs::path source = with_context("canonicalize " + cwd.string(),
                                          [&] { return stdfs::path(fs::canonical_path(cwd.string())); });
  const stdfs::path workspaces = workspaces_dir(config);
  IsolatedWorkspace ws;
  ws.claim = WorkspaceClaim::take(workspaces, workstream_id);
  ws.path = workspaces / std::string(workstream_id);
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(ws.path, ec))) {
    stdfs::remove_all(ws.path, ec);
    if (ec) throw_workspace_io(ec);
  }
  if (const auto top = git_root(source, stop)) {
    const std::string branch = worktree_branch(workstream_id);
    bool branch_was_there = false;
    {
      const auto changing = hold_worktree_changes(workspaces);
      // Asked without the stop token: a stopped look would pass for "no
      // such branch", and the take-back below would delete one that was
      // there before.
      branch_was_there = branch_still_there(*top, branch, {});
      // git not started at all: a copy will do.
      const auto added =
          run_git_if_started(*top, {"worktree", "add", "-b", branch, ws.path.string(), "HEAD"}, stop);
      if (added && added->success()) {
        ws.source_root = *top;
        ws.isolation = std::string(isolation::kGitWorktree);
        return ws;
      }
    }
    // A failed or stopped add can leave the branch it made and a registered
    // worktree (a failing post-checkout hook leaves both). Nobody is told of
    // a workspace that was never finished, and the copy below must not land
    // in a worktree: both are taken back, the branch only if this add made
    // it, and without the stop token, which has ended the add already.
    if (auto branch_left = remove_worktree_entry(
            *top, ws.path, *top, branch_was_there ? std::nullopt : std::optional<std::string>(branch), true,
            {})) {
      log_left_behind(ws.path, {*branch_left});
    }
    if (const std::error_code removed = remove_workspace_tree(ws.path)) throw_workspace_io(removed);
    if (stop.stop_requested()) throw Error("workspace creation stopped");
  }
  std::map<std::string, std::string> digests;
  try {
    copy_workspace(source, ws.path, stop, &digests);
    json::Object base;
    base.reserve(digests.size());
    for (auto& [path, digest] : digests) base.push_back(json::Member{path, std::move(digest), 0});
    const json::Data base_value = json::to_data(std::move(base));
    const stdfs::path base_path = copy_base_path(ws.path);
    stdfs::create_directories(base_path.parent_path(), ec);
    if (ec) throw_workspace_io(ec);
    fs::atomic_write_bytes(base_path, json::library_dump(base_value));
  } catch (...) {
    // A part-made copy is nobody's: the caller never learns of it.
    stdfs::remove_all(ws.path, ec);
    fs::remove_file_quietly(copy_base_path(ws.path));
    throw;
  }
  ws.source_root = source;
  ws.isolation = std::string(isolation::kTempCopy);
  return ws;
}

void remove_branch_of_removed_workspace(const stdfs::path& workspaces, const stdfs::path& source_root,
                                        std::string_view workstream_id, std::stop_token stop) {
  try {
    if (!is_safe_workstream_id(workstream_id)) return;
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(workspaces / std::string(workstream_id), ec))) return;
    const std::optional<stdfs::path> top = git_root(source_root, stop);
    if (!top || !branch_still_there(*top, worktree_branch(workstream_id), stop)) return;
    remove_branch_of_gone_workspace(workspaces, *top, std::string(workstream_id), stop);
  } catch (...) {
    // Removal never reports.
    log::best_effort_failed("kelvane::agentic", "remove branch of removed workspace");
  }
}

bool remove_unclaimed_workspace(const stdfs::path& workspaces, std::string_view workstream_id,
                                std::stop_token stop) {
  const stdfs::path dir = workspaces / std::string(workstream_id);
  try {
    if (!is_safe_workstream_id(workstream_id)) return true;
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(dir, ec))) return true;
    if (!workspace_removable(workspaces, dir)) return true;
    const std::shared_ptr<WorkspaceClaim> claim = WorkspaceClaim::try_take(workspaces, workstream_id);
    if (!claim) return false;
    claim->remove_workspace(stop);
  } catch (...) {
    // Removal never reports.
    log::best_effort_failed("kelvane::agentic", "remove unclaimed workspace");
  }
  return true;
}

void cleanup_stale_workspaces(const config::RuntimeConfig& config, std::stop_token stop) {
  const stdfs::path workspaces = workspaces_dir(config);
  std::error_code ec;
  stdfs::directory_iterator it(workspaces, ec);
  if (ec) return;
  std::optional<state::LocalState> state;
  try {
    state = state::LocalState::open(config.paths.state_db_path);
    fail_stopped_workstreams(*state, workspaces);
  } catch (...) {
    // Without the records nothing can tell which workspace is still needed.
    log::best_effort_failed("kelvane::agentic", "read records for the workspace sweep");
    if (!state) return;
  }
  std::vector<stdfs::path> dirs;
  std::vector<stdfs::path> locks;
  std::vector<stdfs::path> bases;
  std::error_code bases_ec;
  for (stdfs::directory_iterator b(copy_bases_dir(workspaces), bases_ec), end; !bases_ec && b != end;
       b.increment(bases_ec)) {
    if (b->path().extension() == ".json") bases.push_back(b->path());
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const stdfs::path p = it->path();
    if (it->is_directory(entry_ec)) {
      dirs.push_back(p);
    } else if (p.extension() == ".lock" && it->is_regular_file(entry_ec)) {
      locks.push_back(p);
    }
  }
  const time::Timestamp now = time::now_utc();
  for (const stdfs::path& dir : dirs) {
    if (stop.stop_requested()) return;
    try {
      const std::string name = dir.filename().string();
      if (!is_safe_workstream_id(name) || !workspace_removable(workspaces, dir)) continue;
      if (judge_kept_workspace(state->artifacts().find_agentic_artifact_by_payload_id(
                                   "workstream", name, state::ArtifactOrigin::Local),
                               now) == KeptWorkspace::Needed) {
        continue;
      }
      const fs::HeldLock sweeping =
          fs::HeldLock::acquire(claims_lock_path(workspaces), fs::HeldLock::Kind::Exclusive);
      auto claim =
          fs::HeldLock::try_acquire(claim_lock_path(workspaces, name), fs::HeldLock::Kind::Exclusive);
      if (!claim) continue;  // a live run works there
      // Judged again now that no run can hold the workspace: one that held
      // it a moment ago may have stored its workstream as ready to merge
      // and let go since the first look.
      const std::optional<state::AgenticArtifactRecord> record =
          state->artifacts().find_agentic_artifact_by_payload_id("workstream", name,
                                                                 state::ArtifactOrigin::Local);
      const KeptWorkspace judged = judge_kept_workspace(record, now);
      if (judged == KeptWorkspace::Needed) continue;
      // Stored first: a workstream whose record cannot be changed keeps its
      // workspace, so nothing is ever offered for a merge without one.
      if (judged == KeptWorkspace::Expired) {
        store_workspace_removed(*state, *record, kWorkspaceExpiredReason);
      }
      remove_claimed_workspace(dir, stop);
      claim->remove_and_release();
    } catch (...) {
      // The sweep never reports; what it cannot judge stays.
      log::best_effort_failed("kelvane::agentic", "sweep workspace");
    }
  }
  try {
    sweep_branches_of_gone_workspaces(*state, workspaces, stop);
  } catch (...) {
    // Tried again by the next sweep.
    log::best_effort_failed("kelvane::agentic", "sweep branches of gone workspaces");
  }
  // Lock files and copies' records of what they started from, whose
  // workspace is gone and that nobody holds.
  std::set<std::string> leftovers;
  for (const stdfs::path& path : locks) leftovers.insert(path.stem().string());
  for (const stdfs::path& path : bases) leftovers.insert(path.stem().string());
  for (const std::string& id : leftovers) {
    try {
      std::error_code gone_ec;
      const stdfs::path ws = workspaces / id;
      if (stdfs::exists(stdfs::symlink_status(ws, gone_ec))) continue;
      const fs::HeldLock sweeping =
          fs::HeldLock::acquire(claims_lock_path(workspaces), fs::HeldLock::Kind::Exclusive);
      if (auto held =
              fs::HeldLock::try_acquire(claim_lock_path(workspaces, id), fs::HeldLock::Kind::Exclusive)) {
        fs::remove_file_quietly(copy_base_path(ws));
        held->remove_and_release();
      }
    } catch (...) {
      log::best_effort_failed("kelvane::agentic", "remove leftover claim lock");
    }
  }
}

}  // namespace kelvane::agentic
