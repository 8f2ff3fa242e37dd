/*
 * Works out what a worker changed in its isolated workspace and what speaks against merging it.
 * For a copy, `collect_copy_changes` compares the two trees into a `ChangeMap`, which
 * `changed_files_of` turns into the list that the line counts and risk checks take. Git worktrees
 * are judged through git's own output instead. The functions that find reasons append to a vector
 * and then sort it and drop repeats, so they can run one after another on the same vector. A git
 * query that fails gives no set at all, which differs from an empty set.
 */
#include "agentic/changes/changes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "agentic/agentic.hpp"
#include "agentic/workspace/git_command.hpp"
#include "agentic/workspace/workspace.hpp"
#include "fs/canonical_path.hpp"
#include "fs/read_file.hpp"
#include "state/suggestion_store.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"
#include "tools/file/backup.hpp"

namespace kelvane::agentic {

namespace stdfs = std::filesystem;

namespace {

// Must stay lower case: `high_risk_path` lowers the path before it looks for these.
constexpr std::array<std::string_view, 7> kHighRiskMarkers = {".env",    "secret", "credential", "token",
                                                              "keypair", "deploy", "release"};

// A missing or unreadable file counts as empty here, so callers that must tell these apart have to
// check for existence themselves.
std::string change_bytes_or_empty(const stdfs::path& p) { return fs::read_file_if_readable(p).value_or(""); }

/// UTF-8 text of a file; empty when it is missing, unreadable or not text.
std::string change_text_or_empty(const stdfs::path& p) {
  std::string bytes = change_bytes_or_empty(p);
  if (!text::is_valid_utf8(bytes)) return {};
  return bytes;
}

/// Lines split at "\n", a "\r" before it removed; no empty last line.
std::vector<std::string_view> copy_change_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Counts distinct lines of `from` that occur nowhere in `in`. Position and repetition do not
// matter: from {x, x, y} against {y} gives 1, and a line that only moved gives 0.
std::uint64_t count_missing_lines(const std::vector<std::string_view>& from,
                                  const std::vector<std::string_view>& in) {
  const std::unordered_set<std::string_view> present(in.begin(), in.end());
  std::unordered_set<std::string_view> counted;
  for (std::string_view line : from) {
    if (!present.contains(line)) counted.insert(line);
  }
  return counted.size();
}

/// The new-side path of a "+++ b/..." header line. git ends the line with
/// a tab when the name holds a blank, and writes a name with a quote, a
/// backslash or a control character in C quotes ("+++ \"b/...\"").
std::optional<std::string> diff_header_path(std::string_view line) {
  if (line.ends_with('\t')) line.remove_suffix(1);
  if (line.starts_with("+++ b/")) return std::string(line.substr(6));
  // The opening `+++ "b/` takes 7 bytes, so at least 8 are needed for the closing quote to be a
  // different one from the opening.
  if (!line.starts_with("+++ \"b/") || line.size() < 8 || !line.ends_with('"')) return std::nullopt;
  line = line.substr(7, line.size() - 8);
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    const char c = line[++i];
    constexpr std::string_view kEscapes = "abtnvfr";
    if (const std::size_t at = kEscapes.find(c); at != std::string_view::npos) {
      // The letters stand in the order of their control codes, beginning at 7: "t" is at index 2
      // and gives 9, the tab; "n" gives 10, the newline.
      out += static_cast<char>(7 + at);
    } else if (c >= '0' && c <= '3' && i + 2 < line.size()) {
      // Three octal digits make one byte: `\303` is 3*64 + 0*8 + 3 = 195. A first digit of at most
      // 3 keeps the value within 255. Bytes of a multi-byte character are decoded one by one and
      // join up again in `out`.
      out += static_cast<char>((c - '0') * 64 + (line[i + 1] - '0') * 8 + (line[i + 2] - '0'));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void sort_unique_reasons(std::vector<std::string>& reasons) {
  // `std::unique` drops only neighbouring repeats, so the sort has to come first.
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
}

}  // namespace

std::vector<ChangedFile> changed_files_of(const ChangeMap& changes) {
  std::vector<ChangedFile> out;
  out.reserve(changes.size());
  for (const auto& [path, status] : changes) out.push_back({path, status});
  return out;
}

// Walks the regular files under `root` and looks up each one under `other`. With `created_pass`
// set, `root` must be the copy and `other` its source, and only files without a counterpart are
// recorded. Without it the roles are swapped, and a file is recorded as deleted or modified. Both
// passes are needed for a full result; they can fill the same map, since a created file has no
// counterpart for the other pass to start from.
void collect_copy_changes(const stdfs::path& root, const stdfs::path& other, ChangeMap& changes,
                          bool created_pass, std::stop_token stop) {
  const std::string base = root.string();
  // The length to cut from each entry's path, separator included: 7 for "/tmp/a", but 1 for "/",
  // which already ends in one.
  const std::size_t prefix = base.size() + (base.ends_with('/') ? 0 : 1);
  // The comparison walks the copy's source with the copy left out, as the
  // copy itself did (see `copy_workspace`).
  const std::optional<std::string> own = fs::canonical_path_if_reachable(other.string());
  walk::Walker walker = workspace_walker(root, own ? stdfs::path(*own) : other);
  // What the project's ignore files leave out is never the worker's work,
  // in a repository or not: a check's caches (__pycache__) would otherwise
  // be merged into the user's tree.
  walk::IgnoreSources sources = walker.ignore_sources();
  sources.gitignore = true;
  walker.ignore_sources(sources);
  // A tree that holds the workspaces directory holds the copy's record of
  // what it started from, which is no change of the worker's.
  const std::string own_base = copy_base_path(own ? stdfs::path(*own) : other).string();
  walker.run([&](const walk::Entry& e) {
    if (stop.stop_requested()) return false;
    // Depth 0 is `root` itself. Links and other special files are passed over, so a change to one
    // is not recorded.
    if (e.depth == 0 || e.type != walk::FileType::Regular || e.path == own_base) return true;
    if (is_large_generated_path(stdfs::path(e.path)) || tools::is_backup_file_name(e.name)) return true;
    // The raw name is used to find the counterpart; only the key put into the map is made valid
    // UTF-8.
    const std::string relative(e.path.substr(prefix));
    const stdfs::path counterpart = other / relative;
    std::error_code ec;
    const bool counterpart_exists = stdfs::exists(stdfs::status(counterpart, ec));
    std::string key = text::utf8_lossy(relative);
    if (created_pass) {
      if (!counterpart_exists) changes[std::move(key)] = std::string(change_status::kCreated);
    } else if (!counterpart_exists) {
      changes[std::move(key)] = std::string(change_status::kDeleted);
    } else if (change_bytes_or_empty(stdfs::path(e.path)) != change_bytes_or_empty(counterpart)) {
      changes[std::move(key)] = std::string(change_status::kModified);
    }
    return true;
  });
  // Returning false above merely ends the walk. Throwing here keeps a half-filled map from being
  // taken for the full set of changes.
  if (stop.stop_requested()) throw Error("change collection cancelled");
}

// For a worktree the counts come from `diff`, and the result is ordered by path. For any other
// isolation `diff` is ignored, the files on both sides are compared, and the order of `changes` is
// kept.
std::vector<DiffStat> diff_stats_for_changes(const IsolatedWorkspace& workspace,
                                             const std::vector<ChangedFile>& changes, std::string_view diff) {
  std::vector<DiffStat> out;
  if (workspace.isolation == isolation::kGitWorktree) {
    std::map<std::string, DiffStat, std::less<>> stats;
    for (const ChangedFile& c : changes) stats[c.path] = DiffStat{c.path, c.status, 0, 0};
    // The file that the following lines belong to. It points into `stats`, which gains no entries
    // during the loop; null means the lines belong to no listed change and are not counted.
    DiffStat* current = nullptr;
    for (std::string_view line : copy_change_lines(diff)) {
      if (const auto file = diff_header_path(line)) {
        const auto found = stats.find(*file);
        current = found == stats.end() ? nullptr : &found->second;
      } else if (line.starts_with("+++")) {
        // Any other "+++" header, such as the "/dev/null" side of a deletion, ends the current
        // file, so later lines are not counted for the one before it.
        current = nullptr;
      } else if (line.starts_with("---")) {
        continue;
      } else if (current != nullptr && !line.empty()) {
        if (line.front() == '+') ++current->additions;
        if (line.front() == '-') ++current->deletions;
      }
    }
    // git's diff never shows an untracked file: a created file's lines are
    // all added, counted from the file as for a copy.
    for (auto& [path, stat] : stats) {
      if (stat.status == change_status::kCreated) {
        stat.additions = copy_change_lines(change_text_or_empty(workspace.path / path)).size();
      }
      out.push_back(std::move(stat));
    }
    return out;
  }
  for (const ChangedFile& c : changes) {
    DiffStat stat{c.path, c.status, 0, 0};
    // Both texts are kept in named variables because the line vectors below hold views into them.
    // Text that is not valid UTF-8 reads as empty and so counts no lines.
    const std::string source_text = change_text_or_empty(workspace.source_root / c.path);
    const std::string workspace_text = change_text_or_empty(workspace.path / c.path);
    if (c.status == change_status::kCreated) {
      stat.additions = copy_change_lines(workspace_text).size();
    } else if (c.status == change_status::kDeleted) {
      stat.deletions = copy_change_lines(source_text).size();
    } else {
      const auto old_lines = copy_change_lines(source_text);
      const auto new_lines = copy_change_lines(workspace_text);
      stat.additions = count_missing_lines(new_lines, old_lines);
      stat.deletions = count_missing_lines(old_lines, new_lines);
    }
    out.push_back(std::move(stat));
  }
  return out;
}

// Markers match anywhere in the path, directories included, and inside longer words:
// "src/Tokenizer.cpp" is high risk through "token". Only ASCII letters are lowered, which leaves
// multi-byte characters intact.
bool high_risk_path(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view marker : kHighRiskMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// An empty result means that none of these checks objected. One path can give several reasons: a
// deleted "deploy.sh" is listed both as a deletion and as high risk.
std::vector<std::string> risk_reasons_for_workstream(const std::vector<ChangedFile>& changes,
                                                     const std::vector<repo_profile::VerificationRun>& runs,
                                                     const std::vector<session::SessionEvent>& events) {
  std::vector<std::string> reasons;
  if (changes.empty()) reasons.emplace_back("worker did not change files");
  if (runs.empty()) {
    reasons.emplace_back("no verification command was available");
  } else if (std::any_of(runs.begin(), runs.end(), [](const auto& r) { return !r.success; })) {
    reasons.emplace_back("verification did not pass");
  }
  for (const ChangedFile& c : changes) {
    if (c.status == change_status::kDeleted) reasons.push_back("deletion requires review: " + c.path);
    if (high_risk_path(c.path)) reasons.push_back("high-risk path requires review: " + c.path);
  }
  for (const session::SessionEvent& e : events) {
    if (const auto* result = std::get_if<session::SessionEvent::ToolResult>(&e.value)) {
      // The blocked actions are recognised by the wording of the failed tool's output, so these
      // phrases must match what the tools write.
      if (!result->success && (result->content.find("blocked destructive command") != std::string::npos ||
                               result->content.find("blocked workspace escape") != std::string::npos)) {
        reasons.emplace_back("blocked shell/file action occurred");
      }
    } else if (const auto* approval = std::get_if<session::SessionEvent::ApprovalResolved>(&e.value)) {
      if (!approval->approved) reasons.emplace_back("risky action was denied");
    }
  }
  sort_unique_reasons(reasons);
  return reasons;
}

std::optional<std::set<std::string>> source_tree_edits(const stdfs::path& source_root, std::stop_token stop) {
  const auto r = run_git_if_started(
      source_root,
      {"-c", "core.fsmonitor=false", "status", "--porcelain", "-z", "--untracked-files=all", "--no-renames"},
      std::move(stop));
  if (!r || !r->success()) return std::nullopt;
  std::set<std::string> paths;
  for (const std::string_view entry : text::split_nul_fields(r->out.bytes)) {
    // An entry is two status letters, a blank and the path: " M src/a.cpp" gives "src/a.cpp".
    if (entry.size() > 3) paths.emplace(entry.substr(3));
  }
  return paths;
}

// The base is the commit the worktree's `HEAD` names now, so the answer fits only while that
// `HEAD` stays at the commit the work started from. Untracked files do not show in this diff;
// `source_tree_edits` finds those.
std::optional<std::set<std::string>> source_changes_since_base(const stdfs::path& source_root,
                                                               const stdfs::path& workspace_path,
                                                               std::stop_token stop) {
  const auto head =
      run_git_if_started(workspace_path, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, stop);
  if (!head) return std::nullopt;
  const std::string base(text::trim(text::utf8_lossy(head->out.bytes)));
  if (!head->success() || base.empty()) return std::nullopt;
  // The working tree against the base commit: what the user committed
  // since and what they edit now both show.
  const auto r = run_git_if_started(source_root,
                                    {"-c", "core.fsmonitor=false", "diff", "--no-ext-diff", "--no-textconv",
                                     "--no-renames", "--name-only", "-z", base, "--"},
                                    std::move(stop));
  if (!r || !r->success()) return std::nullopt;
  std::set<std::string> paths;
  for (const std::string_view path : text::split_nul_fields(r->out.bytes)) paths.emplace(path);
  return paths;
}

// `base` maps each path to the digest its content had when the copy was made. A path counts as
// changed when it was there and is gone, is there but was not, or has another digest. One that is
// missing both then and now does not count.
std::set<std::string> copy_sources_changed_since_base(const stdfs::path& source_root,
                                                      const std::map<std::string, std::string>& base,
                                                      const std::vector<std::string>& paths) {
  std::set<std::string> changed;
  for (const std::string& path : paths) {
    const stdfs::path target = source_root / path;
    std::error_code ec;
    // The link itself is looked at, not its target. A link or directory now at the path leaves
    // `now` empty and counts as changed, as does a file that cannot be read.
    const auto st = stdfs::symlink_status(target, ec);
    const auto was = base.find(path);
    if (!stdfs::exists(st)) {
      if (was != base.end()) changed.insert(path);
      continue;
    }
    std::optional<std::string> now;
    if (stdfs::is_regular_file(st)) {
      if (const auto bytes = fs::read_file_if_readable(target)) now = content_digest(*bytes);
    }
    if (was == base.end() || !now || *now != was->second) changed.insert(path);
  }
  return changed;
}

void add_source_conflict_reasons(std::vector<std::string>& reasons, const IsolatedWorkspace& workspace,
                                 const std::vector<ChangedFile>& changes, std::stop_token stop) {
  if (changes.empty()) return;
  if (workspace.isolation == isolation::kTempCopy) {
    const auto base = read_copy_base(workspace.path);
    // Without the record of the start there is nothing to compare with, so no reason is added.
    if (!base) return;
    std::vector<std::string> paths;
    for (const ChangedFile& c : changes) paths.push_back(c.path);
    for (const std::string& path : copy_sources_changed_since_base(workspace.source_root, *base, paths)) {
      reasons.push_back(std::string(kChangedSinceStartReason) + path);
    }
    sort_unique_reasons(reasons);
    return;
  }
  if (workspace.isolation != isolation::kGitWorktree) return;
  const auto edits = source_tree_edits(workspace.source_root, stop);
  const auto since_base = source_changes_since_base(workspace.source_root, workspace.path, std::move(stop));
  // The target files themselves: a file of the user's beside a new one in
  // the same new directory is no conflict.
  for (const ChangedFile& c : changes) {
    // Uncommitted edits are tested first, since an edited tracked file usually shows in both sets;
    // each path gets one reason at most.
    if (edits && edits->contains(c.path)) {
      reasons.push_back("source tree has uncommitted changes: " + c.path);
    } else if (since_base && since_base->contains(c.path)) {
      reasons.push_back(std::string(kChangedSinceStartReason) + c.path);
    }
  }
  sort_unique_reasons(reasons);
}

void add_submodule_reason(std::vector<std::string>& reasons, const IsolatedWorkspace& workspace,
                          const std::vector<ChangedFile>& changes, std::stop_token stop) {
  const bool worktree = workspace.isolation == isolation::kGitWorktree;
  // Paths relative to the directory git runs in: the workspace of a
  // worktree, the source root of a copy (which may lie below the top level).
  const stdfs::path dir = worktree ? workspace.path : workspace.source_root;
  std::vector<std::string> submodules;
  const auto r =
      run_git_if_started(dir, {"-c", "core.fsmonitor=false", "ls-files", "--stage", "-z"}, std::move(stop));
  if (!r || !r->success()) return;
  for (const std::string_view entry : text::split_nul_fields(r->out.bytes)) {
    const std::size_t tab = entry.find('\t');
    // In git's index the mode 160000 marks a submodule. The entry reads "160000 <hash> 0", a tab,
    // then the path.
    if (entry.starts_with("160000 ") && tab != std::string_view::npos) {
      submodules.emplace_back(entry.substr(tab + 1));
    }
  }
  const auto touched = [&](const std::string& submodule) {
    for (const ChangedFile& c : changes) {
      // The "/" check keeps neighbours apart: for the submodule "libs/foo", the file
      // "libs/foo/a.c" matches and "libs/foobar.c" does not.
      if (c.path == submodule || (c.path.size() > submodule.size() && c.path.starts_with(submodule) &&
                                  c.path[submodule.size()] == '/')) {
        return true;
      }
    }
    // From here on only a worktree needs a further look: a copy's changes come from walking its
    // files, not from git.
    if (!worktree) return false;
    // Not checked out: git reports nothing of what lies in the directory.
    std::error_code ec;
    const stdfs::path at = workspace.path / submodule;
    if (stdfs::exists(stdfs::symlink_status(at / ".git", ec))) return false;
    // A submodule that is not checked out is normally an empty directory, so any content was put
    // there afterwards. `ec` is tested last because `is_empty` also returns false when it fails.
    return stdfs::is_directory(stdfs::symlink_status(at, ec)) && !stdfs::is_empty(at, ec) && !ec;
  };
  if (std::any_of(submodules.begin(), submodules.end(), touched)) {
    reasons.emplace_back("changes inside a submodule are not merged");
    sort_unique_reasons(reasons);
  }
}

// Gives a suggestion only when there is both a failed check's packet and a successful run. The
// last packet is paired with the last successful run, found by searching from the back.
std::optional<state::MemorySuggestion> suggest_failure_memory(
    const state::LocalState& state, std::string_view prompt, const std::vector<DebugPacket>& packets,
    const std::vector<repo_profile::VerificationRun>& runs) {
  if (packets.empty()) return std::nullopt;
  const auto passing = std::find_if(runs.rbegin(), runs.rend(), [](const auto& r) { return r.success; });
  if (passing == runs.rend()) return std::nullopt;
  const DebugPacket& packet = packets.back();
  // At most 83 bytes: 80 from the prompt's first line and the "..." that `truncate` adds.
  const std::string title = truncate(first_line(prompt), 80);
  std::string files;
  for (const std::string& f : packet.suspected_files) {
    if (!files.empty()) files += ", ";
    files += f;
  }
  if (files.empty()) files = "none recorded";
  const std::string content = "When working on `" + title + "` and `" + packet.command +
                              "` fails with fingerprint `" + packet.fingerprint +
                              "`, use the later passing check `" + passing->command +
                              "` as the repair target and inspect suspected files: " + files + ".";
  return state.suggestions().suggest_memory(
      "memory", content, std::string("agentic verification failed and was later repaired"));
}

}  // namespace kelvane::agentic
