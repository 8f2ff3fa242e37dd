#pragma once
// Rewriting absolute paths of a session recorded on another machine, when
// the store resumes it locally: each mapping replaces an old root (the prefix
// as recorded remotely) by a new root (its local replacement). Mappings are
// tried in their order and the first that applies wins, not the longest.
//
// A root applies to a path when its components lead the path's components:
// repeated and trailing separators do not count, "." counts only at the start
// of a relative path, and a component matches only whole, so "/a/b" leads
// "/a/b/c" but not "/a/bc". Pure functions: nothing here checks that a path
// exists, logs or fails.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <span>

#include "json/data.hpp"
namespace kelvane::session {

struct SessionEvent;

struct PathMapping {
  std::filesystem::path old_root;
  std::filesystem::path new_root;

  bool operator==(const PathMapping&) const = default;
};

/// `path` with the old root of the first mapping that applies replaced by
/// its new root, the rest of the path kept as written; a path equal to the
/// old root gives the new root followed by one separator. A path under no
/// old root comes back unchanged.
std::filesystem::path remap_path(const std::filesystem::path& path, std::span<const PathMapping> mappings);

/// `event` with the paths it records about the machine rewritten: the
/// "path" of a saved skill and the "repo_root" of a loaded or updated repo
/// profile. Every other kind and field, tool arguments included, stays.
SessionEvent remap_event_paths(SessionEvent event, std::span<const PathMapping> mappings);

/// A copy of `value` in which every string, at any depth, that is a path
/// under an old root is rewritten (as `remap_path`); object keys, numbers,
/// booleans and null stay, and so does a string that merely contains a path.
json::Data remap_value_paths(const nlohmann::json& value, std::span<const PathMapping> mappings);

}  // namespace kelvane::session
