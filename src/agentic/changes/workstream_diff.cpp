#include "agentic/changes/workstream_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "agentic/agentic.hpp"
#include "agentic/changes/changes.hpp"
#include "agentic/workspace/git_command.hpp"
#include "agentic/workspace/workspace.hpp"
#include "fs/read_file.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"
#include "tools/file/backup.hpp"

namespace kelvane::agentic {

namespace {

constexpr std::uint64_t kCreatedContentBytes = 8000;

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

std::vector<std::string> workspace_git_args(std::vector<std::string> args) {
  std::vector<std::string> full = {"-c", "core.fsmonitor=false"};
  for (auto& a : args) full.push_back(std::move(a));
  return full;
}

/// A name as git read it: plain when it is UTF-8 text without control
/// characters (blanks and letters of any script included), else in git's
/// own quoted form, which the merge refuses.
std::string listed_path(std::string_view name) {
  const bool plain = text::is_valid_utf8(name) && std::none_of(name.begin(), name.end(), [](char c) {
                       const auto u = static_cast<unsigned char>(c);
                       return u < 0x20 || u == 0x7f;
                     });
  if (plain) return std::string(name);
  std::string quoted = "\"";
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    constexpr std::string_view kLetters = "abtnvfr";
    if (u >= 7 && u <= 13) {
      quoted += '\\';
      quoted += kLetters[u - 7];
    } else if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20 || u >= 0x7f) {
      quoted += fmt::format("\\{:03o}", u);
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace

std::vector<ChangedFile> collect_changed_files(const IsolatedWorkspace& workspace, std::stop_token stop) {
  ChangeMap changes;
  if (workspace.isolation == isolation::kGitWorktree) {
    // NUL-separated, names come as they are: no quotes around a blank or a
    // letter outside ASCII, a rename as its new name followed by the old.
    // Every untracked file is listed on its own, also in a directory that
    // is new as a whole: each is a change with its own line counts, and
    // the merge and the risk checks compare the files themselves.
    const process::Result r =
        run_git(workspace.path, workspace_git_args({"status", "--porcelain", "-z", "--untracked-files=all"}),
                std::move(stop));
    const std::vector<std::string_view> fields = text::split_nul_fields(r.out.bytes);
    std::size_t next = 0;
    const auto next_field = [&] { return next < fields.size() ? fields[next++] : std::string_view(); };
    while (next < fields.size()) {
      const std::string_view entry = next_field();
      if (entry.size() < 3) continue;
      const char x = entry[0];
      const char y = entry[1];
      std::string path = listed_path(entry.substr(3));
      if (x == 'R' || x == 'C' || y == 'R' || y == 'C') path = listed_path(next_field()) + " -> " + path;
      std::string_view status = change_status::kModified;
      if (x == 'D' || y == 'D') {
        status = change_status::kDeleted;
      } else if (x == '?' || y == '?') {
        status = change_status::kCreated;
      }
      if (tools::is_backup_file_name(path)) continue;  // a tool's copy, not the worker's work
      changes[std::move(path)] = std::string(status);
    }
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
    const process::Result r =
        run_git(workspace.path,
                workspace_git_args({"-c", "core.quotePath=false", "diff", "--no-ext-diff", "--no-textconv",
                                    "--no-color", "--stat", "--patch"}),
                std::move(stop));
    diff = text::utf8_lossy(r.out.bytes);
    std::string created;
    for (const ChangedFile& c : changes) {
      if (c.status == change_status::kCreated) created += "created " + c.path + "\n";
    }
    if (!created.empty()) diff += "\nUntracked files:\n" + created;
    return diff;
  }
  for (const ChangedFile& c : changes) {
    diff += "--- " + c.path + "\n+++ " + c.path + "\n";
    if (c.status == change_status::kCreated) {
      diff += "@@ created @@\n";
      // Unreadable or not text: the block shows no content.
      std::string content = fs::read_file_if_readable(workspace.path / c.path).value_or("");
      if (!text::is_valid_utf8(content)) content.clear();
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
