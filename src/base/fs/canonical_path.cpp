#include "fs/canonical_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "fs/fd_io.hpp"

namespace kelvane::fs {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// The name the system keeps for the file open at `fd`; nothing when it has
// none that is a plain absolute path (no /proc, a pipe, a deleted file).
std::optional<std::string> name_of_open_file(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  const std::string_view name(buf, static_cast<std::size_t>(n));
  // A name that merely ends so goes the slow way too, and comes out right.
  if (!name.starts_with('/') || name.ends_with(kDeletedMark)) return std::nullopt;
  return std::string(name);
}

std::string realpath_or_throw(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw errno_error(errno);
  return std::string(resolved.get());
}

}  // namespace

UniqueFd open_path(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) throw errno_error(errno);
  }
}

std::string canonical_path_of(int fd, const std::string& path) {
  if (auto name = name_of_open_file(fd)) return std::move(*name);
  return realpath_or_throw(path);
}

std::string canonical_path(const std::string& path) { return canonical_path_of(open_path(path).get(), path); }

std::optional<std::string> canonical_path_if_reachable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const UniqueFd held(fd);
  if (auto name = name_of_open_file(fd)) return name;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace kelvane::fs
