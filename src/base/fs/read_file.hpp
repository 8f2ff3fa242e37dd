#pragma once
// Reading small files whole, with system errors as `Error`s carrying the
// errno (callers add "read {path}"). Only regular files (or links to them)
// are read: anything else throws "{path} is not a regular file" rather than
// wait on a pipe or read a device without end; a directory throws the
// system's EISDIR.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace kelvane::fs {

/// The whole file. Throws the system error (ENOENT included).
std::string read_file(const std::filesystem::path& path);

/// The whole file, or nothing when no file exists at `path`. Every other
/// failure (permission, a directory in its place, a file where a directory
/// should be) throws: a file that cannot be read is not a missing file.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

/// The whole file, or nothing when it cannot be read for whatever reason
/// (missing, not permitted, not a regular file): for callers to whom an
/// unreadable file is simply not there.
std::optional<std::string> read_file_if_readable(const std::filesystem::path& path);

/// `read_file` for a text file: also throws "stream did not contain valid
/// UTF-8" when the bytes are not valid UTF-8.
std::string read_utf8_file(const std::filesystem::path& path);
/// `read_file_if_exists` with the same UTF-8 check.
std::optional<std::string> read_utf8_file_if_exists(const std::filesystem::path& path);

class InputFile;

/// The rest of the file open as `file`, which must be UTF-8 text ("stream
/// did not contain valid UTF-8" otherwise). A stop requested ends the read
/// between two blocks with "read cancelled".
std::string read_utf8_rest(InputFile& file, const std::stop_token& stop = {});

/// The home directory of the process's user from the password database.
std::optional<std::string> passwd_home_dir();

}  // namespace kelvane::fs
