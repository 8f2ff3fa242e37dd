#include "fs/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "error/error.hpp"
#include "fs/fd_io.hpp"

namespace kelvane::fs {
OutputFile::OutputFile(const std::filesystem::path& path, Mode mode) {
  // Read access too, so that an appender can look at the last byte.
  const int flags = mode == Mode::Append ? (O_RDWR | O_APPEND) : (O_WRONLY | O_TRUNC);
  fd_ = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw errno_error(errno);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void OutputFile::end_partial_line() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw errno_error(errno);
  if (st.st_size == 0) return;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd_, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw errno_error(errno);
  if (n == 1 && last != '\n') write_all("\n");
}

void OutputFile::write_all(std::string_view bytes) {
  if (const int err = write_all_to_fd(fd_, bytes)) throw errno_error(err);
}

void OutputFile::close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw errno_error(errno);
}

void rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw errno_error(errno);
}

void create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(ec.message(), OsErrorMarker(ec.value()));
}

void create_private_directories(const std::filesystem::path& dir) {
  // The missing directories, deepest first, up to the first that exists.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = dir.has_filename() ? dir : dir.parent_path();
  while (!at.empty()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw errno_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) throw errno_error(errno);
    missing.push_back(at);
    const std::filesystem::path parent = at.parent_path();
    if (parent == at) break;
    at = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Made meanwhile by someone else: theirs, left as it is.
      if (errno == EEXIST) continue;
      throw errno_error(errno);
    }
    // The umask may have taken bits off the new directory; it gets exactly
    // 0700, set through a descriptor of the directory itself, or by its
    // name when the umask left not even the owner able to open it.
    const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int changed = 0;
    if (fd >= 0) {
      changed = ::fchmod(fd, 0700);
      const int saved = errno;
      ::close(fd);
      errno = saved;
    } else if (errno == EACCES) {
      changed = ::chmod(it->c_str(), 0700);
    } else {
      changed = -1;
    }
    if (changed != 0) throw errno_error(errno);
  }
}

}  // namespace kelvane::fs
