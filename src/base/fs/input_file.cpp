/*
 * Opens a file, proves from the descriptor that it is regular, and then serves sequential or
 * positioned reads from it. The ways of opening all end in one check, which takes ownership of the
 * descriptor and closes it on refusal. Size and permissions are a snapshot from that check, while
 * the modification time is asked for anew.
 */
#include "fs/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "error/error.hpp"
#include "fs/fd_io.hpp"
#include "fs/path_scope.hpp"
#include "text/unicode.hpp"

namespace kelvane::fs {

namespace {

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

InputFile InputFile::checked(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(fd);
    throw errno_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Opening a directory read-only succeeds, so the error that a read would give is raised here.
    if (S_ISDIR(st.st_mode)) throw errno_error(EISDIR);
    throw Error(text::utf8_lossy(name) + " is not a regular file");
  }
  // Reads of a regular file never block; the flag only mattered for opening.
  ::fcntl(fd, F_SETFL, O_RDONLY);
  // The mask drops the file type bits: mode 0100644 is stored as 0644.
  return InputFile(fd, static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::uint32_t>(st.st_mode & 07777));
}

InputFile InputFile::open_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, kOpenFlags);
  if (fd < 0) throw errno_error(errno);
  return checked(fd, name);
}

InputFile InputFile::open(const std::filesystem::path& path) { return open_at(AT_FDCWD, path.c_str()); }

InputFile InputFile::open_in(const PathScope& scope, const std::string& path) {
  // The check closes or keeps the descriptor itself, so its previous owner must let go of it.
  return checked(scope.open(path, kOpenFlags).release(), path);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(char* out, std::size_t max) {
  for (;;) {
    const ssize_t n = ::read(fd_, out, max);
    // The count may be below `max` before the end of the file; callers go on until 0.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw errno_error(errno);
  }
}

std::size_t InputFile::read_at(char* out, std::size_t max, std::uint64_t offset) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, out, max, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw errno_error(errno);
  }
}

std::optional<std::uint64_t> InputFile::modified_secs() const {
  struct stat st {};
  // A negative time would wrap to a huge unsigned number, so it is reported as nothing.
  if (::fstat(fd_, &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::optional<std::uint64_t> modified_secs(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace kelvane::fs
