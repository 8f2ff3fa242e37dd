/*
 * Splits a path into components with offsets into the original text, and answers prefix, last-name
 * and parent questions from that list alone, without touching the file system. Each query parses
 * its arguments afresh and then works by index. The string views handed back point into the
 * caller's text, which must outlive them, while parent_path returns a copy.
 */
#include "fs/path_components.hpp"

namespace kelvane::fs {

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
    // A trailing slash leaves an empty name here, so "/a//b/./" gives "/", "a" and "b".
    if (!name.empty() && name != ".") components.push_back({name, begin, i});
  }
  return components;
}

namespace {

// How many components of `path` the prefix covers, or nothing when it does
// not lead the path.
std::optional<std::size_t> covered_components(const std::vector<PathComponent>& path,
                                              const std::vector<PathComponent>& prefix) {
  // An empty prefix has no components and leads every path with 0 covered, so callers must test
  // for a value, not for a nonzero count.
  if (prefix.size() > path.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i].name != path[i].name) return std::nullopt;
  }
  return prefix.size();
}

}  // namespace

bool path_starts_with(std::string_view path, std::string_view prefix) {
  return covered_components(path_components(path), path_components(prefix)).has_value();
}

std::optional<std::string_view> path_after_prefix(std::string_view path, std::string_view prefix) {
  const auto components = path_components(path);
  const auto covered = covered_components(components, path_components(prefix));
  if (!covered) return std::nullopt;
  if (*covered == components.size()) return std::string_view{};
  // Cutting from the original text keeps inner separators: for "/ws/src//a/" after "/ws" two
  // components are covered, and the cut from 4 to 10 gives "src//a".
  const std::size_t begin = components[*covered].begin;
  return path.substr(begin, components.back().end - begin);
}

std::optional<std::string_view> last_name(std::string_view path) {
  const auto components = path_components(path);
  if (components.empty()) return std::nullopt;
  const auto& last = components.back();
  if (last.name == ".." || last.name == "/" || last.name == ".") return std::nullopt;
  return last.name;
}

std::optional<std::filesystem::path> parent_path(std::string_view path) {
  const auto components = path_components(path);
  if (components.empty()) return std::nullopt;
  if (components.size() == 1) {
    if (components.front().name == "/") return std::nullopt;
    return std::filesystem::path{};
  }
  // Stopping at this component's end drops the separators after it, so "a//b" gives "a".
  const auto& before_last = components[components.size() - 2];
  return std::filesystem::path(std::string(path.substr(0, before_last.end)));
}

}  // namespace kelvane::fs
