/*
 * Opens, checks and changes files through descriptors, so a check and the step after it concern
 * the same open file. The path variant goes through the directory variant, which checks the type
 * before handing its descriptor to the shared read loop.
 */
#include "fs/file_by_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error/error.hpp"

namespace kelvane::fs {

UniqueFd open_for_reading_unfollowed(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

std::optional<std::string> read_regular_file_at(int dir_fd, const char* name) {
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The largest size_t switches the length limit off.
  return read_fd_to_end(fd.get(), static_cast<std::size_t>(-1));
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  return read_regular_file_at(AT_FDCWD, path.c_str());
}

FdStatus fd_status(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw os_error("fstat", errno);
  return FdStatus{.regular = S_ISREG(info.st_mode),
                  .permissions = static_cast<std::uint32_t>(info.st_mode & 07777)};
}

std::optional<std::string> read_fd_to_end(int fd, std::size_t max_bytes) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after appending, so the text may pass the limit by up to one buffer before it is
    // dropped. With a limit of 10, 10 bytes are returned and 11 give nothing.
    if (text.size() > max_bytes) return std::nullopt;
  }
}

void set_fd_permissions(int fd, std::uint32_t permissions) {
  if (::fchmod(fd, static_cast<mode_t>(permissions)) != 0) throw os_error("fchmod", errno);
}

}  // namespace kelvane::fs
