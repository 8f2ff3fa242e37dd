#pragma once
// What the file system says of a path without opening it: a regular file's
// identity, size and time of change, and a directory entry's own size.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelvane::fs {

/// Enough to tell whether a file was replaced or changed since it was seen.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  /// Time of the last change of the contents, in nanoseconds since the epoch.
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of `path` when it names a regular file (links followed);
/// nothing when it does not, or when its status cannot be read.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

/// The size of the entry `path` itself (a link is not followed); nothing
/// when its status cannot be read.
std::optional<std::uint64_t> entry_size(const std::filesystem::path& path);

}  // namespace kelvane::fs
