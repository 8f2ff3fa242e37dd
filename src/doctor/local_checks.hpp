#pragma once
// The doctor's checks of this machine: whether a path exists, where a
// program is found along PATH, and whether the sessions directory takes a
// new file.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvane::doctor {

/// True when the metadata of `path` can be read (links followed).
bool metadata_readable(const std::filesystem::path& path);

/// Where `name` is found: a name with more than one component, or an
/// absolute one, is a path of its own; a bare name is joined with each
/// directory of PATH in order (none when PATH is unset). Only existence is
/// tested, not whether the file may be executed.
std::optional<std::filesystem::path> find_program(std::string_view name);

/// Creates `dir` with its missing parents, then writes and removes the
/// probe ".kelvane-doctor-{nanoseconds}.tmp" in it. Errors carry the step:
/// "create {dir}", "write {probe}" or "remove {probe}".
void ensure_session_dir_writable(const std::filesystem::path& dir);

}  // namespace kelvane::doctor
