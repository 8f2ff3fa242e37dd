#pragma once
// The directory walks of "list_files" and "search": the walker's settings,
// the filter that keeps the bulky and generated directories out, and the
// setup both tools share.

#include <filesystem>
#include <optional>

#include "fs/unique_fd.hpp"
#include "walk/walk.hpp"

namespace kelvane::tools {

class WorkspaceFiles;
struct ToolPath;

/// A walker of `base` with every ignore source on or off as
/// `respect_ignore_files` says (hidden entries reported, links not
/// followed, directory order, one thread). The caller adds the entry filter
/// and runs it.
walk::Walker workspace_walker(const std::filesystem::path& base, bool respect_ignore_files);

/// The entry filter of the tools' walks, holding its own copy of `base`: it
/// leaves out the tools' own backups ("*.kelvane.bak" files), keeps any
/// other entry whose path does not begin with `base` component-wise, and
/// otherwise keeps it exactly when no component of the path after `base` is
/// one of the always-skipped names (".git", "node_modules", ...).
walk::Walker::EntryFilter default_ignore_filter(std::filesystem::path base);

/// The walk of `base` for a tool called in the workspace `root` (as given):
/// ignore files are off when `base` lies below `root` and its part below
/// `root` holds an always-skipped name (the model asked to look inside, say,
/// "node_modules"), on otherwise; the default filter is installed.
walk::Walker workspace_walk(const std::filesystem::path& root, const std::filesystem::path& base);

/// The base of a tool's walk, opened through the call's scope (O_PATH), or
/// nothing when it cannot be opened: a missing base walks nothing.
std::optional<fs::UniqueFd> open_walk_base(WorkspaceFiles& files, const ToolPath& base);

}  // namespace kelvane::tools
