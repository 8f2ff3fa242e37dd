#include "fs/signal_safe_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kelvane::fs {
namespace {

constexpr std::size_t kSignalSafePathCapacity = 4096;

// mkdir -p without allocating, each new directory owner-only (as the
// program's directories always are); failures are left to the open that
// follows.
void make_dirs_signal_safe(const char* dir) {
  char buf[kSignalSafePathCapacity];
  const std::size_t len = std::strlen(dir);
  if (len == 0 || len >= kSignalSafePathCapacity) return;
  std::memcpy(buf, dir, len + 1);
  for (std::size_t i = 1; i <= len; ++i) {
    if (buf[i] == '/' || buf[i] == '\0') {
      const char saved = buf[i];
      buf[i] = '\0';
      if (::mkdir(buf, 0700) == 0) ::chmod(buf, 0700);
      buf[i] = saved;
    }
  }
}

}  // namespace

void write_file_signal_safe(const char* dir, const char* temp, const char* file, const char* bytes,
                            std::size_t byte_count) noexcept {
  make_dirs_signal_safe(dir);
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const bool written = ::write(fd, bytes, byte_count) == static_cast<ssize_t>(byte_count);
  ::close(fd);
  if (!written || ::rename(temp, file) != 0) ::unlink(temp);
}

}  // namespace kelvane::fs
