#include "tools/search/workspace_walk.hpp"

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "fs/path_components.hpp"
#include "fs/path_scope.hpp"
#include "tools/file/backup.hpp"
#include "tools/workspace_files.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

// True when some "/"-separated piece of `relative` is an always-skipped
// name. Empty pieces, "." and ".." are never such names, so plain splitting
// reads the components as the path rules do.
bool relative_path_has_skipped_name(std::string_view relative) {
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    if (is_always_skipped_name(relative.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return false;
}

class DefaultIgnoreFilter {
 public:
  explicit DefaultIgnoreFilter(std::filesystem::path base) : base_(std::move(base)) {}

  bool operator()(const walk::Entry& entry) const {
    if (!entry.is_dir() && is_backup_file_name(entry.name)) return false;
    const std::string& base = base_.native();
    // The walk joins names to the base as given, so the path after the base
    // is usually at hand without taking either path apart.
    if (entry.path.size() > base.size() && entry.path.starts_with(base)) {
      if (base.ends_with('/')) return !relative_path_has_skipped_name(entry.path.substr(base.size()));
      if (entry.path[base.size()] == '/') {
        return !relative_path_has_skipped_name(entry.path.substr(base.size() + 1));
      }
    }
    const auto rest = fs::path_after_prefix(entry.path, base);
    return !rest || !relative_path_has_skipped_name(*rest);
  }

 private:
  std::filesystem::path base_;
};

}  // namespace

walk::Walker workspace_walker(const std::filesystem::path& base, bool respect_ignore_files) {
  walk::Walker walker(base);
  walker.ignore_sources(walk::IgnoreSources::all(respect_ignore_files));
  return walker;
}

walk::Walker::EntryFilter default_ignore_filter(std::filesystem::path base) {
  return DefaultIgnoreFilter(std::move(base));
}

walk::Walker workspace_walk(const std::filesystem::path& root, const std::filesystem::path& base) {
  const auto below_root = fs::path_after_prefix(base.native(), root.native());
  const bool respect_ignore_files = !below_root || !path_has_default_ignored_component(*below_root);
  walk::Walker walker = workspace_walker(base, respect_ignore_files);
  walker.filter_entry(default_ignore_filter(base));
  return walker;
}

std::optional<fs::UniqueFd> open_walk_base(WorkspaceFiles& files, const ToolPath& base) {
  return files.scope().open_location_if_possible(base.at);
}

}  // namespace kelvane::tools
