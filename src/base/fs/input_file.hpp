#pragma once
// A regular file open for reading in pieces, for readers that must keep
// their memory bounded however large the file is. Opening never waits: a
// FIFO is opened without blocking and then refused like every other file
// that is not regular, so a reader never hangs on a pipe with no writer or
// reads a device without end. Errors are `Error`s carrying the errno
// (callers add "read {path}").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::fs {

class PathScope;

class InputFile {
 public:
  /// Opens `name` in the directory open at `dir_fd` (AT_FDCWD: relative to
  /// the working directory), following links. Throws the system error (a
  /// directory: EISDIR), or "{name} is not a regular file".
  static InputFile open_at(int dir_fd, const char* name);
  static InputFile open(const std::filesystem::path& path);
  /// Opens `path` in `scope` (fs/path_scope.hpp): confined, no link is
  /// followed and nothing outside is reached.
  static InputFile open_in(const PathScope& scope, const std::string& path);

  InputFile(InputFile&& other) noexcept
      : fd_(other.fd_), size_(other.size_), permissions_(other.permissions_) {
    other.fd_ = -1;
  }
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  ~InputFile();

  /// Reads up to `max` bytes into `out`; 0 at the end of the file. Throws the
  /// system error.
  std::size_t read(char* out, std::size_t max);
  /// As `read`, from `offset`, leaving the position of `read` alone.
  std::size_t read_at(char* out, std::size_t max, std::uint64_t offset) const;

  /// The size when the file was opened.
  std::uint64_t size_at_open() const { return size_; }
  /// The permission bits when the file was opened.
  std::uint32_t permissions_at_open() const { return permissions_; }
  /// The file's modification time now, in whole seconds since the Unix
  /// epoch; nothing when it cannot be read or lies before the epoch.
  std::optional<std::uint64_t> modified_secs() const;

 private:
  InputFile(int fd, std::uint64_t size, std::uint32_t permissions)
      : fd_(fd), size_(size), permissions_(permissions) {}
  // Takes over `fd`, open without blocking, and checks it is a regular file.
  static InputFile checked(int fd, std::string_view name);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint32_t permissions_ = 0;
};

/// The modification time of `path` (links followed) in whole seconds since
/// the Unix epoch; nothing when it cannot be read or lies before the epoch.
std::optional<std::uint64_t> modified_secs(const std::filesystem::path& path);

}  // namespace kelvane::fs
