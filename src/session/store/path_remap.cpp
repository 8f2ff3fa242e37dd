#include "session/store/path_remap.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "text/unicode.hpp"

namespace kelvane::session {
namespace {

// One component of a path and where it stands in the path's text. The root
// is "/", a leading current directory ".".
struct PathComponent {
  std::string_view name;
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> components;
  std::size_t i = 0;
  if (path.starts_with('/')) {
    components.push_back({path.substr(0, 1), 0, 1});
  } else if (path == "." || path.starts_with("./")) {
    components.push_back({path.substr(0, 1), 0, 1});
    i = 1;
  }
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t begin = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view name = path.substr(begin, i - begin);
    if (!name.empty() && name != ".") components.push_back({name, begin, i});
  }
  return components;
}

bool root_leads_path(const std::vector<PathComponent>& root, const std::vector<PathComponent>& path) {
  if (root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i].name != path[i].name) return false;
  }
  return true;
}

// The rewritten path, or nothing when no mapping applies.
std::optional<std::filesystem::path> remapped_text(std::string_view path,
                                                   std::span<const PathMapping> mappings) {
  if (mappings.empty()) return std::nullopt;
  const auto components = path_components(path);
  for (const auto& mapping : mappings) {
    const auto root = path_components(mapping.old_root.native());
    if (!root_leads_path(root, components)) continue;
    // The rest keeps its own spelling between its first and last component.
    std::string_view rest;
    if (root.size() < components.size()) {
      const std::size_t begin = components[root.size()].begin;
      rest = path.substr(begin, components.back().end - begin);
    }
    // Joining an empty rest adds the separator that marks a directory.
    return mapping.new_root / std::filesystem::path(rest);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path remap_path(const std::filesystem::path& path, std::span<const PathMapping> mappings) {
  auto rewritten = remapped_text(path.native(), mappings);
  return rewritten ? std::move(*rewritten) : path;
}

SessionEvent remap_event_paths(SessionEvent event, std::span<const PathMapping> mappings) {
  if (auto* saved = std::get_if<SessionEvent::SkillSaved>(&event.value)) {
    saved->path = remap_path(saved->path, mappings);
  } else if (auto* loaded = std::get_if<SessionEvent::RepoProfileLoaded>(&event.value)) {
    loaded->repo_root = remap_path(loaded->repo_root, mappings);
  } else if (auto* updated = std::get_if<SessionEvent::RepoProfileUpdated>(&event.value)) {
    updated->repo_root = remap_path(updated->repo_root, mappings);
  }
  return event;
}

nlohmann::json remap_value_paths(const nlohmann::json& value, std::span<const PathMapping> mappings) {
  if (mappings.empty()) return value;
  if (value.is_string()) {
    const auto rewritten = remapped_text(value.get_ref<const std::string&>(), mappings);
    if (!rewritten) return value;
    // A new root given on the command line may hold bytes that are not UTF-8.
    return text::utf8_lossy(rewritten->native());
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(remap_value_paths(element, mappings));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = remap_value_paths(member, mappings);
    return out;
  }
  return value;
}

}  // namespace kelvane::session
