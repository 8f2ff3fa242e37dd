#pragma once
// What the walk needs to know of git repositories: where a working tree's
// repository directories are, and which file holds the user's global
// excludes. Read directly from the files git keeps, without running git.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::walk {

/// The directories of the repository of one working tree.
struct GitDirs {
  /// Where the working tree's own state lives: "<root>/.git", or the
  /// directory a ".git" file names ("gitdir: ..."), as for linked worktrees
  /// and submodules.
  std::filesystem::path git_dir;
  /// Where the files shared by all worktrees live (config, info/exclude):
  /// the git dir itself unless it names another in its "commondir" file.
  std::filesystem::path common_dir;
};

/// The repository directories of the working tree rooted at `root`, or
/// nothing when `root` holds no ".git" directory or readable ".git" file.
std::optional<GitDirs> find_git_dirs(const std::filesystem::path& root);

/// The value of `key` ("section.name" in lower case, or
/// "section.subsection.name" with the subsection as written) in the git
/// configuration text `text`, the last one winning; nothing when unset.
/// Section and key names in the text may be written in any case. `include.path` entries are followed,
/// relative to `file_dir`. A key written without "=" reads as "true".
std::optional<std::string> git_config_value(std::string_view text, std::string_view key,
                                            const std::filesystem::path& file_dir);

/// The user's global excludes file for a repository: `core.excludesFile`
/// from the system, global and repository configuration (the last one set
/// wins; "~/" stands for the home directory, and a relative path is taken
/// from `root`), else "$XDG_CONFIG_HOME/git/ignore", else
/// "~/.config/git/ignore". Honours GIT_CONFIG_NOSYSTEM, GIT_CONFIG_SYSTEM
/// and GIT_CONFIG_GLOBAL as git does. Nothing when no home is known.
std::optional<std::filesystem::path> global_excludes_file(const GitDirs* repo,
                                                          const std::filesystem::path& root);

}  // namespace kelvane::walk
