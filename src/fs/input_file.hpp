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

namespace kelvane::fs {

class InputFile {
 public:
  /// Opens `name` in the directory open at `dir_fd` (AT_FDCWD: relative to
  /// the working directory), following links. Throws the system error (a
  /// directory: EISDIR), or "{name} is not a regular file".
  static InputFile open_at(int dir_fd, const char* name);
  static InputFile open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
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

 private:
  InputFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

/// The modification time of `path` (links followed) in whole seconds since
/// the Unix epoch; nothing when it cannot be read or lies before the epoch.
std::optional<std::uint64_t> modified_secs(const std::filesystem::path& path);

}  // namespace kelvane::fs
