/*
 * Closes the owned descriptor, either ignoring the error or reporting it.
 */
#include "fs/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace kelvane::fs {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  // Cleared first, so the destructor cannot close the same number again.
  const int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace kelvane::fs
