/*
 * Writes bytes to a path through a raw descriptor and throws when a system call fails.
 * write_file_in_place truncates what is there and runs its own write loop, while
 * write_new_private_file insists on creating the file and hands the writing to write_all_to_fd.
 */
#include "fs/write_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error/error.hpp"
#include "fs/fd_io.hpp"

namespace kelvane::fs {

void write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Saved at once, since strerror may itself change errno.
    const int err = errno;
    throw Error(std::strerror(err), OsErrorMarker(err));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw Error(std::strerror(err), OsErrorMarker(err));
    }
    // A write may take only part: if 4 of 10 bytes went out, the next round sends 6 from offset 4.
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    throw Error(std::strerror(err), OsErrorMarker(err));
  }
}

void write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw errno_error(errno);
  int failure = write_all_to_fd(fd, bytes);
  // The first failure is the one reported; a close error counts only when the writing succeeded.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(path.c_str());
    throw errno_error(failure);
  }
}

void remove_file_quietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace kelvane::fs
