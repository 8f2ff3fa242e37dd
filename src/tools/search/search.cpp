// search: the lines matching a pattern in the text files below a directory
// of the workspace, in walk order and line order.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "fs/input_file.hpp"
#include "fs/path_components.hpp"
#include "fs/path_scope.hpp"
#include "tools/blocking_tool_run.hpp"
#include "tools/search/ordered_search.hpp"
#include "tools/search/search_pattern.hpp"
#include "tools/search/search_tools.hpp"
#include "tools/search/workspace_walk.hpp"
#include "tools/tool_args.hpp"
#include "tools/workspace_files.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

constexpr std::uint64_t kDefaultSearchLimit = 50;
constexpr std::uint64_t kMaxSearchLimit = 500;

// Opens the files of a walk through the call's scope. Under the guard
// "strict" each is opened beneath the workspace by its path below the root,
// which the walk found free of links; a link met there is read through
// only when what it leads to lies inside the workspace (a path argument
// naming the link would be refused, and a walk must not show what the path
// cannot), and then by the canonical path of its target. Called on the
// search threads at once.
class WalkedFileOpener {
 public:
  WalkedFileOpener(const fs::PathScope& scope, const ToolPath& base, std::filesystem::path canonical_root)
      : scope_(scope), base_(base), canonical_root_(std::move(canonical_root)) {}

  fs::InputFile operator()(const std::string& path) const {
    if (!scope_.confined()) return fs::InputFile::open_in(scope_, path);
    try {
      return fs::InputFile::open_in(scope_, below_root(path));
    } catch (const Error& e) {
      const auto* os = e.find<OsErrorMarker>();
      if (os == nullptr || os->errnum != ELOOP) throw;
    }
    const std::filesystem::path target = std::filesystem::canonical(std::filesystem::path(path));
    const auto inside = fs::path_after_prefix(target.native(), canonical_root_.native());
    if (!inside) throw Error("link leads out of the workspace");
    return fs::InputFile::open_in(scope_, std::string(*inside));
  }

 private:
  // The walk joins the names below the base to the base as given.
  std::string below_root(std::string_view path) const {
    const std::string& base = base_.path.native();
    path.remove_prefix(std::min(path.size(), base.size()));
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string at = base_.at;
    if (!at.empty() && !path.empty() && !at.ends_with('/')) at += '/';
    at.append(path);
    return at;
  }

  const fs::PathScope& scope_;
  const ToolPath& base_;
  std::filesystem::path canonical_root_;
};

}  // namespace

ToolRunResult search(const config::RuntimeConfig& config, const std::filesystem::path& root,
                     std::string_view arguments, std::stop_token stop) {
  const auto args = read_tool_args<SearchArgs>("search", arguments);
  WorkspaceFiles files(config.workspace_guard, root);
  const ToolPath base_path = args.path ? files.resolve(*args.path) : files.root();
  const std::filesystem::path& base = base_path.path;
  const SearchPattern pattern(args.pattern);
  const std::uint64_t limit = std::min(args.limit.value_or(kDefaultSearchLimit), kMaxSearchLimit);
  std::vector<FileMatches> found;
  if (const auto base_fd = open_walk_base(files, base_path)) {
    const WalkedFileOpener open(files.scope(), base_path, files.canonical_root());
    OrderedFileSearch file_search(pattern, config.max_tool_output_bytes / 2, static_cast<std::size_t>(limit),
                                  search_threads(), open, stop);
    workspace_walk(root, base)
        .run(
            [&](const walk::Entry& entry) {
              if (stop.stop_requested()) return false;
              return entry.is_dir() || file_search.add(entry.path);
            },
            base_fd->get());
    found = file_search.finish();
  }
  throw_if_cancelled(stop);

  Details matches = Details::list();
  for (FileMatches& file : found) {
    const std::string shown = display_path(root, std::filesystem::path(file.path));
    for (LineMatch& line : file.lines) {
      matches.push_back(Details{{"path", shown}, {"line", line.line}, {"text", line.text}});
    }
  }

  const bool truncated = matches.size() >= limit;
  const std::string summary = "found " + std::to_string(matches.size()) + " matches";
  return success_result("search", summary,
                        Details{{"pattern", args.pattern},
                                {"path", display_path(root, base)},
                                {"matches", std::move(matches)},
                                {"truncated", truncated}});
}

}  // namespace kelvane::tools
