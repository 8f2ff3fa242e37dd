#pragma once
// The canonical form of a path (every link, "." and ".." resolved), as
// realpath(3) gives it, found cheaply: the path is opened to be looked at
// (O_PATH, links followed, nothing read) and the system is asked for the
// name of what it opened, one lookup instead of one per component. Where
// the system cannot name it (no /proc), realpath(3) answers. Errors are
// `Error`s carrying the errno (callers add what was being done).

#include <optional>
#include <string>

#include "fs/unique_fd.hpp"

namespace kelvane::fs {

/// `path` opened to be looked at (O_PATH), links followed. Throws the system
/// error.
UniqueFd open_path(const std::string& path);

/// The canonical form of the file open at `fd`, which was opened as `path`.
/// Throws the system error.
std::string canonical_path_of(int fd, const std::string& path);

/// The canonical form of the existing `path`. Throws the system error.
std::string canonical_path(const std::string& path);

/// As `canonical_path`, or nothing when `path` cannot be opened (it is
/// missing, or a directory on the way cannot be searched).
std::optional<std::string> canonical_path_if_reachable(const std::string& path);

}  // namespace kelvane::fs
