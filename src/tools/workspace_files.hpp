#pragma once
// How a file tool reaches the paths the model gave it. Each path is
// resolved by the workspace rules (tools/workspace_paths.hpp). Under the
// guard "strict" it is then used beneath a descriptor of the workspace root
// (fs/path_scope.hpp): the check says where the path leads, the descriptor
// makes the use go there and nowhere else, even when a directory on the way
// is swapped for a link between the two. Under "off" paths are used as
// written, links followed.
//
// Under both guards a path inside the workspace's repository metadata (a
// ".git" component below the root) is refused: a tool that could write
// there could set a command that git later runs with nobody's approval.
//
// One per tool call, on one thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/modes.hpp"
#include "fs/path_scope.hpp"
#include "fs/unique_fd.hpp"

namespace kelvane::tools {

/// A path of a tool call: `path` as the tools show it and name it in
/// errors, `at` as the call's scope reaches it.
struct ToolPath {
  std::filesystem::path path;
  std::string at;
};

/// The directory that holds a path, open for the *at calls, and the path's
/// name in it (empty when the path has none: a root, or one ending in "..").
struct ParentDir {
  fs::UniqueFd dir;
  std::string name;
};

class WorkspaceFiles {
 public:
  WorkspaceFiles(config::WorkspaceGuard guard, std::filesystem::path root);

  /// A path text of the model, resolved as `resolve_workspace_path` does (its
  /// errors), then refused with "path '{text}' is inside the repository's .git
  /// directory" when it lies below the root's ".git".
  ToolPath resolve(std::string_view path_text);
  /// The workspace root as given: where a tool without a path walks.
  ToolPath root() const;
  /// The canonical form of the root (errors as `resolve`'s).
  const std::filesystem::path& canonical_root();

  /// Where the `at` paths are opened. Throws "canonicalize {root}" when the
  /// root cannot be opened.
  const fs::PathScope& scope();

  /// The directory of `target`, created with its missing ancestors when
  /// missing; throws "create {parent}" over the system error.
  ParentDir make_parent(const ToolPath& target);
  /// The directory of `target` as it is; throws the system error.
  ParentDir open_parent(const ToolPath& target);

 private:
  config::WorkspaceGuard guard_;
  std::filesystem::path root_;
  std::optional<std::filesystem::path> canonical_root_;
  fs::UniqueFd root_dir_;  // until the scope takes it
  std::optional<fs::PathScope> scope_;
};

}  // namespace kelvane::tools
