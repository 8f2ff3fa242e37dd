#pragma once
// The changed files of a workspace and its diff text for review: from git
// for a worktree ("status --porcelain", "diff --stat --patch"), from a
// comparison with the source tree for a temporary copy.
//
// git's path lists are read NUL-separated, so a name with blanks or letters
// outside ASCII is a plain path, and every untracked file is listed on its
// own (a new directory is no change of its own). A rename stays
// "old -> new" and a name with a control character or bytes that are not
// UTF-8 is shown in git's quotes; the merge refuses what it cannot copy.
// The tools' backups ("*.kelvane.bak") are never a change.
//
// git runs in the workspace with its file-system monitor, external diff
// programs and text conversions switched off: the worker could have
// configured them, and its changes must never turn into commands that
// nobody approved.

#include <stop_token>
#include <string>
#include <vector>

#include "agentic/worker/workstream_report.hpp"

namespace kelvane::agentic {

struct IsolatedWorkspace;

/// The changed files, sorted by path, each once. Throws when git cannot be
/// started (a worktree) or the copy comparison fails.
std::vector<ChangedFile> collect_changed_files(const IsolatedWorkspace& workspace, std::stop_token stop = {});

/// The diff text. For a worktree git's statistics and patch, then, when
/// files were created, "\nUntracked files:\n" and "created {path}\n" per
/// created file; for a copy one block per change (created files with their
/// first 8000 bytes as "+" lines). Throws when git cannot be started.
std::string collect_diff(const IsolatedWorkspace& workspace, const std::vector<ChangedFile>& changes,
                         std::stop_token stop = {});

}  // namespace kelvane::agentic
