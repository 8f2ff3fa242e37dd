#include "fs/read_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "error/error.hpp"
#include "fs/fd_io.hpp"
#include "text/unicode.hpp"

namespace kelvane::fs {
namespace {

// Only regular files are read: a pipe would be waited on until some writer
// came, and a device like /dev/zero never ends. A directory keeps the error
// the system gives for reading one.
void check_regular(const std::filesystem::path& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) throw errno_error(EISDIR);
  throw Error(text::utf8_lossy(path.native()) + " is not a regular file");
}

std::optional<std::string> read_whole(const std::filesystem::path& path, bool missing_is_absent) {
  // Looked at before opening, since opening a pipe already waits for a
  // writer; links are followed.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (missing_is_absent && err == ENOENT) return std::nullopt;
    throw errno_error(err);
  }
  check_regular(path, st);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (missing_is_absent && err == ENOENT) return std::nullopt;
    throw errno_error(err);
  }
  // And again on what was opened, in case the path changed in between.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw errno_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    check_regular(path, st);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw errno_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The refusal of text that is not UTF-8 keeps the wording callers show users.
std::optional<std::string> read_whole_utf8(const std::filesystem::path& path, bool missing_is_absent) {
  auto bytes = read_whole(path, missing_is_absent);
  if (bytes && !text::is_valid_utf8(*bytes)) throw Error("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) { return *read_whole(path, false); }

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  return read_whole(path, true);
}

std::string read_utf8_file(const std::filesystem::path& path) { return *read_whole_utf8(path, false); }

std::optional<std::string> read_utf8_file_if_exists(const std::filesystem::path& path) {
  return read_whole_utf8(path, true);
}

std::optional<std::string> passwd_home_dir() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace kelvane::fs
