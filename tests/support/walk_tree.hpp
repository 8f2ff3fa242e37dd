#pragma once
// A temporary tree to walk, and a home of its own so that no ignore file of
// the machine's user (global excludes, git configuration) reaches the walk
// or the git run that the walk is compared with.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "walk/walk.hpp"

namespace kelvane::testing {

class WalkTree {
 public:
  WalkTree();

  const std::filesystem::path& root() const { return tree_.path(); }
  const std::filesystem::path& home() const { return home_.path(); }

  /// Writes `text` to `relative` below the root, creating directories.
  void write(std::string_view relative, std::string_view text = "x") const;
  void mkdir(std::string_view relative) const;
  /// A symbolic link at `relative` below the root pointing to `target`.
  void symlink(std::string_view target, std::string_view relative) const;

  /// The paths the walk of `base` reports below it, relative to it,
  /// directories ending in "/", sorted; nothing at or below ".git".
  std::vector<std::string> walk(const std::filesystem::path& base,
                                walk::IgnoreSources sources = walk::IgnoreSources{}) const;
  std::vector<std::string> walk() const { return walk(root()); }

  /// Runs git in `dir` with the fixture's home; fails the test when git
  /// fails (exit codes in `ok_codes` pass).
  std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                  std::vector<int> ok_codes = {0}) const;
  /// `git init` in `relative` below the root.
  void git_init(std::string_view relative = ".") const;
  /// The files git reports below the root as tracked or untracked and not
  /// ignored, sorted.
  std::vector<std::string> git_files() const;
  /// The paths of `paths` (relative to the root) that `git check-ignore`
  /// calls ignored, by their own pattern or that of a directory above them;
  /// sorted.
  std::vector<std::string> git_check_ignore(const std::vector<std::string>& paths) const;

 private:
  TempDir home_;
  TempDir tree_;
  ScopedEnv env_home_;
  ScopedEnv env_xdg_;
  ScopedEnv env_global_;
  ScopedEnv env_nosystem_;
};

/// Splits NUL- or line-separated output into its sorted, non-empty parts.
std::vector<std::string> sorted_lines(std::string_view text, char separator = '\n');

}  // namespace kelvane::testing
