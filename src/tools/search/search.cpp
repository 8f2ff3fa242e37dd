// search: the lines matching a pattern in the text files below a directory
// of the workspace, in walk order and line order.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fs/path_components.hpp"
#include "tools/search/ordered_search.hpp"
#include "tools/search/search_pattern.hpp"
#include "tools/search/workspace_walk.hpp"
#include "tools/tool_args.hpp"
#include "tools/tool_executor.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

constexpr std::uint64_t kDefaultSearchLimit = 50;
constexpr std::uint64_t kMaxSearchLimit = 500;

// Under the guard "strict" a link is read through only when what it leads
// to lies inside the workspace: a path argument naming the link would be
// refused, and a walk must not show what the path cannot.
class LinkGuard {
 public:
  LinkGuard(config::WorkspaceGuard guard, const std::filesystem::path& root) {
    if (guard != config::WorkspaceGuard::Strict) return;
    std::error_code ec;
    canonical_root_ = std::filesystem::canonical(root, ec);
    if (ec) canonical_root_ = std::filesystem::path();  // nothing is inside
    strict_ = true;
  }

  bool may_read(const walk::Entry& entry) const {
    if (!strict_ || entry.type != walk::FileType::Symlink) return true;
    if (canonical_root_.empty()) return false;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(std::filesystem::path(entry.path), ec);
    return !ec && fs::path_starts_with(target.native(), canonical_root_.native());
  }

 private:
  bool strict_ = false;
  std::filesystem::path canonical_root_;
};

}  // namespace

ToolRunResult ToolExecutor::search(const std::filesystem::path& root, std::string_view arguments) const {
  const auto args = read_tool_args<SearchArgs>("search", arguments);
  const std::filesystem::path base = args.path ? resolve_path(root, *args.path) : root;
  const SearchPattern pattern(args.pattern);
  const std::uint64_t limit = std::min(args.limit.value_or(kDefaultSearchLimit), kMaxSearchLimit);
  const LinkGuard links(config_.workspace_guard, root);
  OrderedFileSearch files(pattern, config_.max_tool_output_bytes / 2, static_cast<std::size_t>(limit),
                          search_threads());
  workspace_walk(root, base).run([&](const walk::Entry& entry) {
    if (entry.is_dir() || !links.may_read(entry)) return true;
    return files.add(entry.path);
  });

  nlohmann::json matches = nlohmann::json::array();
  for (FileMatches& file : files.finish()) {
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
