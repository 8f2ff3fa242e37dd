#include "fs/read_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "error/error.hpp"
#include "fs/fd_io.hpp"
#include "text/unicode.hpp"

namespace kelvane::fs {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path, bool missing_is_absent) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (missing_is_absent && err == ENOENT) return std::nullopt;
    throw errno_error(err);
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
