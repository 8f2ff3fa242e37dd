#include "session/store/path_remap.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fs/path_components.hpp"
#include "text/unicode.hpp"

namespace kelvane::session {
namespace {

// The rewritten path, or nothing when no mapping applies.
std::optional<std::filesystem::path> remapped_text(std::string_view path,
                                                   std::span<const PathMapping> mappings) {
  if (mappings.empty()) return std::nullopt;
  for (const auto& mapping : mappings) {
    // The rest keeps its own spelling between its first and last component.
    const auto rest = fs::path_after_prefix(path, mapping.old_root.native());
    if (!rest) continue;
    // Joining an empty rest adds the separator that marks a directory.
    return mapping.new_root / std::filesystem::path(*rest);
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
