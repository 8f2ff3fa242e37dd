#include "session/store/path_remap.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fs/path_components.hpp"
#include "json/nlohmann_bridge.hpp"
#include "session/record/session_event.hpp"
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

// Rewrites in place every string of `value` that is a path under an old root.
void remap_buffered_paths(json::Value& value, std::span<const PathMapping> mappings) {
  switch (value.kind()) {
    case json::Kind::String:
      if (const auto rewritten = remapped_text(value.as_string(), mappings)) {
        // A new root given on the command line may hold bytes that are not UTF-8.
        value = text::utf8_lossy(rewritten->native());
      }
      break;
    case json::Kind::Array:
      for (json::Value& element : value.as_array()) remap_buffered_paths(element, mappings);
      break;
    case json::Kind::Object:
      for (json::Member& member : value.as_object()) remap_buffered_paths(member.value, mappings);
      break;
    default:
      break;
  }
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

json::Data remap_value_paths(const nlohmann::json& value, std::span<const PathMapping> mappings) {
  if (mappings.empty()) return json::Data(value);
  json::Value buffered = json::from_nlohmann(value);
  remap_buffered_paths(buffered, mappings);
  return json::to_data(std::move(buffered));
}

}  // namespace kelvane::session
