#pragma once
// A file read, examined and changed through one descriptor the caller holds,
// so that what is checked and what is changed are the same file whatever is
// put at its path meanwhile. Opening follows no link and never waits; only
// `read_regular_file_at` follows one, reading just what is a regular file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fs/unique_fd.hpp"

namespace kelvane::fs {

/// `path` open for reading, close-on-exec, without following a link (a link
/// fails to open) and without waiting for a FIFO's writer. An empty
/// descriptor when it cannot be opened, whatever the reason.
UniqueFd open_for_reading_unfollowed(const std::filesystem::path& path);

/// The whole content of `name` in the directory open at `dir_fd`, following
/// a link, when it is a regular file that can be read; nothing otherwise
/// (a FIFO, a device or a directory is never read, so this never waits for
/// a writer).
std::optional<std::string> read_regular_file_at(int dir_fd, const char* name);
/// As `read_regular_file_at`, for a path.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

/// What the file open at a descriptor is.
struct FdStatus {
  bool regular = false;
  /// The permission bits, set-id and sticky bits included (07777).
  std::uint32_t permissions = 0;
};

/// The status of the file open at `fd`. Throws "fstat: {system error}"
/// (with `OsErrorMarker`).
FdStatus fd_status(int fd);

/// The rest of the file open at `fd`, read to its end (interrupted reads
/// are retried); nothing when a read fails or the file holds more than
/// `max_bytes`.
std::optional<std::string> read_fd_to_end(int fd, std::size_t max_bytes);

/// Sets the permission bits of the file open at `fd`. Throws "fchmod:
/// {system error}" (with `OsErrorMarker`).
void set_fd_permissions(int fd, std::uint32_t permissions);

}  // namespace kelvane::fs
