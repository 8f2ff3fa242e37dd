/*
 * Closes the descriptor already held, if any, before taking over another.
 */
#include "fs/unique_fd.hpp"

#include <unistd.h>

namespace kelvane::fs {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace kelvane::fs
