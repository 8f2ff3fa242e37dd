// list_files: the paths below a directory of the workspace, as the walk
// finds them, cut at the limit and only then sorted.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "tools/blocking_tool_run.hpp"
#include "tools/search/search_tools.hpp"
#include "tools/search/workspace_walk.hpp"
#include "tools/tool_args.hpp"
#include "tools/workspace_files.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

constexpr std::uint64_t kDefaultListLimit = 200;
constexpr std::uint64_t kMaxListLimit = 1000;

}  // namespace

// A base that cannot be opened skips the walk and still gives a success result, with an empty
// list.
ToolRunResult list_files(const config::RuntimeConfig& config, const std::filesystem::path& root,
                         std::string_view arguments, std::stop_token stop) {
  const auto args = read_tool_args<ListFilesArgs>("list_files", arguments);
  WorkspaceFiles files(config.workspace_guard, root);
  const ToolPath base_path = args.path ? files.resolve(*args.path) : files.root();
  const std::filesystem::path& base = base_path.path;
  // A missing limit becomes 200, and a request for 5000 is lowered to 1000.
  const std::uint64_t limit = std::min(args.limit.value_or(kDefaultListLimit), kMaxListLimit);

  std::vector<std::string> entries;
  // Unreadable directories, vanished entries and a missing base are passed
  // over without a word.
  if (const auto base_fd = open_walk_base(files, base_path)) {
    workspace_walk(root, base)
        .run(
            [&](const walk::Entry& entry) {
              if (stop.stop_requested()) return false;
              // Depth 0 is the base itself: it is left out of the list and the walk goes on below
              // it.
              if (entry.depth == 0) return true;
              std::string shown = display_path(root, std::filesystem::path(entry.path));
              // Added before the sort, the slash takes part in the order: "a.txt" comes before the
              // directory "a/", as '.' is a lower byte than '/'.
              if (entry.is_dir()) shown += '/';
              entries.push_back(std::move(shown));
              return entries.size() < limit;
            },
            base_fd->get());
  }
  // A stopped walk leaves a partial list, so this must come before a result is built from it.
  throw_if_cancelled(stop);
  std::sort(entries.begin(), entries.end());

  // The walk ends on reaching the limit without looking for a further entry, so exactly 200 paths
  // under the default also count as truncated.
  const bool truncated = entries.size() >= limit;
  const std::string summary = "listed " + std::to_string(entries.size()) + " paths";
  return success_result(
      "list_files", summary,
      Details{{"path", display_path(root, base)}, {"entries", entries}, {"truncated", truncated}});
}

}  // namespace kelvane::tools
