#include "tools/workspace_paths.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/canonical_path.hpp"
#include "fs/path_components.hpp"
#include "fs/path_scope.hpp"
#include "text/unicode.hpp"

namespace kelvane::tools {
namespace {

constexpr std::array<std::string_view, 10> kAlwaysSkippedNames = {
    ".git", ".tmp", "data", "logs", ".next", ".local", "target", ".models", "__pycache__", "node_modules"};

std::string shown(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

bool path_exists(const std::filesystem::path& path) { return fs::status_of(path.native(), true).has_value(); }

std::filesystem::path realpath_of(const std::filesystem::path& path) {
  return with_context([&] { return "canonicalize " + shown(path); },
                      [&] { return std::filesystem::path(fs::canonical_path(path.native())); });
}

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinksFollowed = 40;

// Where a symbolic link that does not resolve points, or nothing when `path`
// is not a link.
std::optional<std::filesystem::path> dangling_link_target(const std::filesystem::path& path) {
  const std::optional<std::string> target = fs::link_target(path.native());
  if (!target) return std::nullopt;
  if (target->starts_with('/')) return std::filesystem::path(*target);
  auto parent = fs::parent_path(path.native());
  return (parent ? *parent : std::filesystem::path()) / *target;
}

}  // namespace

Error unresolvable_path_error(const std::filesystem::path& path) {
  return Error("could not resolve path '" + shown(path) + "'");
}

std::filesystem::path canonicalize_or_anchor(const std::filesystem::path& path) {
  if (auto canonical = fs::canonical_path_if_reachable(path.native()))
    return std::filesystem::path(*canonical);
  // Missing, or there and not to be resolved: the walk tells which (the
  // latter fails with "canonicalize {}" at once).
  std::filesystem::path current = path;
  std::vector<std::string> missing;
  int links_followed = 0;
  while (!path_exists(current)) {
    // A dangling symbolic link is not a missing name: anchoring it as one
    // would let a write through it land wherever it points. Follow it and
    // anchor its target instead.
    if (auto target = dangling_link_target(current)) {
      if (++links_followed > kMaxLinksFollowed) {
        throw Error(std::strerror(ELOOP), OsErrorMarker(ELOOP)).context("canonicalize " + shown(path));
      }
      current = std::move(*target);
      continue;
    }
    const auto name = fs::last_name(current.native());
    if (!name) throw unresolvable_path_error(path);
    missing.emplace_back(*name);
    auto parent = fs::parent_path(current.native());
    if (!parent) throw unresolvable_path_error(path);
    current = std::move(*parent);
  }
  std::filesystem::path result = realpath_of(current);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (*it == ".") continue;
    if (*it == "..") {
      if (auto parent = fs::parent_path(result.native())) result = std::move(*parent);
      continue;
    }
    result /= *it;
  }
  return result;
}

std::filesystem::path resolve_workspace_path(config::WorkspaceGuard guard, const std::filesystem::path& root,
                                             std::string_view path_text) {
  return resolve_in_workspace(guard, root, realpath_of(root), path_text);
}

std::filesystem::path resolve_in_workspace(config::WorkspaceGuard guard, const std::filesystem::path& root,
                                           const std::filesystem::path& canonical_root,
                                           std::string_view path_text) {
  // The system calls would see the path cut at the NUL: another file than
  // the one checked and shown.
  if (path_text.find('\0') != std::string_view::npos) throw Error("nul byte found in provided data");
  std::filesystem::path candidate;
  if (path_text.starts_with('/')) {
    candidate = std::filesystem::path(path_text);
  } else if (path_text.empty()) {
    candidate = root;
  } else {
    candidate = root / std::filesystem::path(path_text);
  }
  if (guard == config::WorkspaceGuard::Off) return candidate;
  std::filesystem::path resolved = canonicalize_or_anchor(candidate);
  if (fs::path_starts_with(resolved.native(), canonical_root.native())) return resolved;
  throw Error("path '" + std::string(text::utf8_lossy(path_text)) + "' escapes the workspace '" +
              shown(root) + "'");
}

std::string display_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (const auto rest = fs::path_after_prefix(path.native(), root.native())) return text::utf8_lossy(*rest);
  return shown(path);
}

bool is_always_skipped_name(std::string_view name) {
  for (const auto skipped : kAlwaysSkippedNames) {
    if (name == skipped) return true;
  }
  return false;
}

bool path_has_default_ignored_component(const std::filesystem::path& path) {
  for (const auto& component : fs::path_components(path.native())) {
    if (is_always_skipped_name(component.name)) return true;
  }
  return false;
}

}  // namespace kelvane::tools
