#pragma once
// How every tool takes a path from the model and shows one to it. Under the
// guard "strict" a resolved path is canonical in its existing part and lies
// inside the workspace; under "off" it is taken as written. Nothing here
// creates anything or keeps state between calls.

#include <filesystem>
#include <string>
#include <string_view>

#include "config/modes.hpp"
#include "error/error.hpp"

namespace kelvane::tools {

/// "could not resolve path '{}'" with the path as text; no cause.
Error unresolvable_path_error(const std::filesystem::path& path);

/// The canonical form of an existing path; for a missing one, the canonical
/// form of its nearest existing ancestor with the missing names re-appended
/// ("." skipped, ".." dropping the last component). Throws
/// "canonicalize {}" over the OS error, or `unresolvable_path_error` when a
/// missing level has no last name or parent (new/../x with no "new").
std::filesystem::path canonicalize_or_anchor(const std::filesystem::path& path);

/// A path text of the model as a path: absolute as written, relative joined
/// to `root` (as given), "" the root itself. Under "strict" the result is
/// `canonicalize_or_anchor` of that and must lie inside the canonical root,
/// else "path '{text}' escapes the workspace '{root}'". The root is
/// canonicalised on every call, under both guards ("canonicalize {}"). A
/// text holding a NUL fails with "nul byte found in provided data".
std::filesystem::path resolve_workspace_path(config::WorkspaceGuard guard, const std::filesystem::path& root,
                                             std::string_view path_text);

/// `resolve_workspace_path` with the root's canonical form already at hand
/// (the caller canonicalised it, failing as that does).
std::filesystem::path resolve_in_workspace(config::WorkspaceGuard guard, const std::filesystem::path& root,
                                           const std::filesystem::path& canonical_root,
                                           std::string_view path_text);

/// The path relative to `root` (as given, not canonicalised) when it lies
/// under it ("" for the root itself), else the whole path; invalid UTF-8
/// shown as U+FFFD. Never fails.
std::string display_path(const std::filesystem::path& root, const std::filesystem::path& path);

/// True when any component of `path`, the root included, is one of the
/// names every walk leaves out (".git", "node_modules", "target", ...).
bool path_has_default_ignored_component(const std::filesystem::path& path);

/// True when `name` is one of those names, byte for byte.
bool is_always_skipped_name(std::string_view name);

}  // namespace kelvane::tools
