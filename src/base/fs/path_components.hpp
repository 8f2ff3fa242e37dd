#pragma once
// Path components the way the tools and the session store read a path, which
// is not how `std::filesystem::path` iterates one: repeated and trailing
// separators add no component (std gives "a/b/" a trailing empty element),
// "." is a component only at the very start of a relative path (std keeps
// "a/./b"'s "."), and ".." is always a component. A leading "/" is the root
// component. Components are views into the path's own text; pure functions.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvane::fs {

/// One component and where it stands in the path's text.
struct PathComponent {
  std::string_view name;
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::vector<PathComponent> path_components(std::string_view path);

/// True when `prefix`'s components are the first components of `path`,
/// compared whole and byte for byte: "/ws/src" starts with "/ws", "/ws2" does
/// not.
bool path_starts_with(std::string_view path, std::string_view prefix);

/// The part of `path` after a component-wise `prefix`, from its first
/// remaining component to its last ("" when nothing remains), or nothing
/// when `prefix` does not lead `path`.
std::optional<std::string_view> path_after_prefix(std::string_view path, std::string_view prefix);

/// The final component when it is a name: none for "", a root, ".", or a
/// path ending in "..".
std::optional<std::string_view> last_name(std::string_view path);

/// The path without its final component: none for "" or a root; "" for a
/// single relative name; "/" for "/a".
std::optional<std::filesystem::path> parent_path(std::string_view path);

}  // namespace kelvane::fs
