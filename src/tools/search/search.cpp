// search: the lines matching a pattern in the text files below a directory
// of the workspace, in walk order and line order.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fs/input_file.hpp"
#include "fs/path_scope.hpp"
#include "tools/blocking_tool_run.hpp"
#include "tools/search/ordered_search.hpp"
#include "tools/search/search_pattern.hpp"
#include "tools/search/workspace_walk.hpp"
#include "tools/tool_args.hpp"
#include "tools/tool_executor.hpp"
#include "tools/workspace_files.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

constexpr std::uint64_t kDefaultSearchLimit = 50;
constexpr std::uint64_t kMaxSearchLimit = 500;

// How the files of a walk are opened: through the call's scope, each by
// the path that reaches it there. Under the guard "strict" a link is read
// through only when what it leads to lies inside the workspace (a path
// argument naming the link would be refused, and a walk must not show what
// the path cannot), and then by the canonical path of its target, which
// holds no link.
class WalkedFiles {
 public:
  WalkedFiles(config::WorkspaceGuard guard, WorkspaceFiles& files, const ToolPath& base)
      : strict_(guard == config::WorkspaceGuard::Strict), files_(files), base_(base) {}

  /// The path that opens `entry` in the scope, or nothing when it is not to
  /// be read.
  std::optional<std::string> at_of(const walk::Entry& entry) const {
    if (strict_ && entry.type == walk::FileType::Symlink) {
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::canonical(std::filesystem::path(entry.path), ec);
      if (ec) return std::nullopt;
      return files_.at_of_canonical(target);
    }
    if (entry.depth == 0) return base_.at;
    // The walk joins the names below the base to the base as given.
    const std::string& base = base_.path.native();
    std::string_view below(entry.path);
    below.remove_prefix(std::min(below.size(), base.size()));
    if (below.starts_with('/')) below.remove_prefix(1);
    std::string at = base_.at;
    if (!at.empty() && !at.ends_with('/')) at += '/';
    at.append(below);
    return at;
  }

 private:
  bool strict_;
  WorkspaceFiles& files_;
  const ToolPath& base_;
};

}  // namespace

ToolRunResult ToolExecutor::search(const std::filesystem::path& root, std::string_view arguments,
                                   std::stop_token stop) const {
  const auto args = read_tool_args<SearchArgs>("search", arguments);
  WorkspaceFiles files(config_.workspace_guard, root);
  const ToolPath base_path = args.path ? files.resolve(*args.path) : files.root();
  const std::filesystem::path& base = base_path.path;
  const SearchPattern pattern(args.pattern);
  const std::uint64_t limit = std::min(args.limit.value_or(kDefaultSearchLimit), kMaxSearchLimit);
  std::vector<FileMatches> found;
  if (const auto base_fd = open_walk_base(files, base_path)) {
    const WalkedFiles walked(config_.workspace_guard, files, base_path);
    const fs::PathScope& scope = files.scope();
    OrderedFileSearch file_search(
        pattern, config_.max_tool_output_bytes / 2, static_cast<std::size_t>(limit), search_threads(),
        [&scope](const std::string& at) { return fs::InputFile::open_in(scope, at); }, stop);
    workspace_walk(root, base)
        .run(
            [&](const walk::Entry& entry) {
              if (stop.stop_requested()) return false;
              if (entry.is_dir()) return true;
              const auto at = walked.at_of(entry);
              return !at || file_search.add(entry.path, *at);
            },
            base_fd->get());
    found = file_search.finish();
  }
  throw_if_cancelled(stop);

  nlohmann::json matches = nlohmann::json::array();
  for (FileMatches& file : found) {
    const std::string shown = display_path(root, std::filesystem::path(file.path));
    for (LineMatch& line : file.lines) {
      matches.push_back(nlohmann::json{{"path", shown}, {"line", line.line}, {"text", std::move(line.text)}});
    }
  }

  const bool truncated = matches.size() >= limit;
  const std::string summary = "found " + std::to_string(matches.size()) + " matches";
  return success_result("search", summary,
                        nlohmann::json{{"pattern", args.pattern},
                                       {"path", display_path(root, base)},
                                       {"matches", std::move(matches)},
                                       {"truncated", truncated}});
}

}  // namespace kelvane::tools
