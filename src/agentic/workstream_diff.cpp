/*
 * Works out what a workstream changed and renders it as text, by one of two routes chosen by the
 * workspace's isolation. In a worktree git answers both questions; for a copy, the copy and its
 * source are compared. The list from `collect_changed_files` is then an input of `collect_diff`,
 * which takes untracked names from it for a worktree and the whole text for a copy.
 */
#include "agentic/workstream_diff.hpp"

#include <string_view>
#include <utility>

#include "agentic/changes.hpp"
#include "agentic/git_command.hpp"
#include "agentic/helpers.hpp"
#include "agentic/workspace.hpp"
#include "fs/read_file.hpp"
#include "text/unicode.hpp"

namespace kelvane::agentic {

namespace {

constexpr std::uint64_t kCreatedContentBytes = 8000;

// Calls `f` without line ends: "a\r\nb\r" gives "a", then "b\r", since only a '\r' before '\n' is
// dropped. A final '\n' adds no empty line, and empty text gives no call.
template <class F>
void for_each_diff_text_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// `-c` is an option of git itself, so it must precede the subcommand. It overrides a file system
// monitor that the repository's configuration may name.
std::vector<std::string> workspace_git_args(std::vector<std::string> args) {
  std::vector<std::string> full = {"-c", "core.fsmonitor=false"};
  for (auto& a : args) full.push_back(std::move(a));
  return full;
}

}  // namespace

std::vector<ChangedFile> collect_changed_files(const IsolatedWorkspace& workspace, std::stop_token stop) {
  ChangeMap changes;
  if (workspace.isolation == isolation::kGitWorktree) {
    const process::Result r =
        run_git(workspace.path, workspace_git_args({"status", "--porcelain"}), std::move(stop));
    const std::string out = text::utf8_lossy(r.out.bytes);
    for_each_diff_text_line(out, [&](std::string_view line) {
      // Two status columns and a blank come before the path: " M src/a.cpp" gives "src/a.cpp".
      if (line.size() <= 3) return;
      const std::string path(text::trim(line.substr(3)));
      std::string_view status = change_status::kModified;
      // Deletion in either column wins, so "AD" counts as deleted.
      if (line[0] == 'D' || line[1] == 'D') {
        status = change_status::kDeleted;
      } else if (line[0] == '?' || line[1] == '?') {
        status = change_status::kCreated;
      }
      changes[path] = std::string(status);
    });
    return changed_files_of(changes);
  }
  collect_copy_changes(workspace.source_root, workspace.path, changes, false, stop);
  collect_copy_changes(workspace.path, workspace.source_root, changes, true, stop);
  return changed_files_of(changes);
}

std::string collect_diff(const IsolatedWorkspace& workspace, const std::vector<ChangedFile>& changes,
                         std::stop_token stop) {
  std::string diff;
  if (workspace.isolation == isolation::kGitWorktree) {
    // The flags keep configured external diff and text conversion programs from running, and
    // colour codes out of the text.
    const process::Result r = run_git(
        workspace.path,
        workspace_git_args({"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--stat", "--patch"}),
        std::move(stop));
    diff = text::utf8_lossy(r.out.bytes);
    std::string created;
    // `git diff` passes over untracked files, so they are added by name, without content.
    for (const ChangedFile& c : changes) {
      if (c.status == change_status::kCreated) created += "created " + c.path + "\n";
    }
    if (!created.empty()) diff += "\nUntracked files:\n" + created;
    return diff;
  }
  // No line comparison is made for a copy: a modified file gets only its headers and marker.
  for (const ChangedFile& c : changes) {
    diff += "--- " + c.path + "\n+++ " + c.path + "\n";
    if (c.status == change_status::kCreated) {
      diff += "@@ created @@\n";
      std::string content;
      try {
        content = fs::read_utf8_file(workspace.path / c.path);
      } catch (...) {
        // Unreadable or not text: the block shows no content.
      }
      for_each_diff_text_line(truncate(content, kCreatedContentBytes), [&](std::string_view line) {
        diff += '+';
        diff += line;
        diff += '\n';
      });
    } else if (c.status == change_status::kDeleted) {
      diff += "@@ deleted @@\n";
    } else {
      diff += "@@ modified @@\n";
    }
  }
  return diff;
}

}  // namespace kelvane::agentic
