/*
 * Loops over write(2) until the buffer is drained, and wraps errno values as errors.
 */
#include "fs/fd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane::fs {

int write_all_to_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // If 3 of 10 bytes were taken, the next round offers the other 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Error errno_error(int errnum) { return Error(std::strerror(errnum), OsErrorMarker(errnum)); }

}  // namespace kelvane::fs
