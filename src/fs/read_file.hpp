#pragma once
// Reading small files whole, with system errors as `Error`s carrying the
// errno (callers add "read {path}").

#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::fs {

/// The whole file. Throws the system error (ENOENT included).
std::string read_file(const std::filesystem::path& path);

/// The whole file, or nothing when no file exists at `path`. Every other
/// failure (permission, a directory in its place, a file where a directory
/// should be) throws: a file that cannot be read is not a missing file.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

/// The home directory of the process's user from the password database.
std::optional<std::string> passwd_home_dir();

}  // namespace kelvane::fs
