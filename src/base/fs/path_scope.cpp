/*
 * Opens, creates and inspects files by resolving paths from a held directory descriptor, or as the
 * system does when none is held. A confined open goes through open_beneath_or_error, which asks
 * openat2 first and walks name by name once the kernel is known to lack it; that knowledge is kept
 * in one process-wide atomic. The inner functions report failure as an empty result with an errno
 * value in `err`, which the scope's public methods turn into a thrown error or an empty optional.
 * The helpers on a single name confine nothing themselves: what they can reach depends on how
 * their directory was opened.
 */
#include "fs/path_scope.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "fs/fd_io.hpp"

namespace kelvane::fs {
namespace {

// O_PATH needs no read permission on the directory itself, and O_DIRECTORY makes anything else
// fail with ENOTDIR at the open instead of at a later *at call.
constexpr int kDirectoryHandle = O_PATH | O_DIRECTORY | O_CLOEXEC;
// openat2 answers EAGAIN when a rename elsewhere raced its lookup.
constexpr int kOpenat2Attempts = 8;

// Whether openat2 is there: unknown until the first call tells.
enum class Openat2 { Unknown, Present, Missing };
// Relaxed order is enough because no other data is published through this value; threads that race
// on the first call merely each ask the kernel once more.
std::atomic<Openat2> openat2_state{Openat2::Unknown};

// The names of a relative path, "" and "." left out. An absolute path or a
// ".." cannot be followed without leaving the directory: nothing, as
// openat2's EXDEV.
std::optional<std::vector<std::string>> names_beneath(const std::string& path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    // One ".." refuses the whole path, even in "a/../b", because no depth is tracked. By contrast
    // "a//./b" simply gives "a" and "b".
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return names;
}

int retry_eintr_openat(int dir_fd, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir_fd, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// -1 with errno set, as the system call.
int call_openat2(int dir_fd, const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL unless the call can create a file. O_TMPFILE shares
  // a bit with O_DIRECTORY, so the whole mask is compared; a plain test for any bit would take a
  // directory open for a creating one.
  how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
  const char* name = path.empty() ? "." : path.c_str();
  for (int attempt = 1;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // An interrupted call is repeated without limit, but EAGAIN is passed on from the eighth
    // attempt, so constant renames elsewhere cannot keep the caller here forever.
    if (errno == EINTR || (errno == EAGAIN && attempt < kOpenat2Attempts)) continue;
    return -1;
  }
}

// One name at a time, never following a link: each directory on the way is
// opened in the one before it with O_NOFOLLOW. On failure an empty
// descriptor, and the system error in `err`.
UniqueFd open_name_by_name(int dir_fd, const std::string& path, int flags, mode_t mode, int& err) {
  const std::optional<std::vector<std::string>> names = names_beneath(path);
  if (!names) {
    err = EXDEV;
    return UniqueFd();
  }
  if (names->empty()) {
    // No names are left for "", "." or "./", which mean the directory itself. Opening "." yields a
    // new descriptor with the caller's flags, so the caller never ends up owning `dir_fd`.
    const int fd = retry_eintr_openat(dir_fd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) err = errno;
    return UniqueFd(fd);
  }
  UniqueFd held;
  // `current` is only borrowed: at first it is the caller's `dir_fd`, later whatever `held` owns.
  // For "a/b/c" the loop opens "a" and then "b", and "c" is left for the open below it.
  int current = dir_fd;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const int next = retry_eintr_openat(current, (*names)[i].c_str(), kDirectoryHandle | O_NOFOLLOW, 0);
    if (next < 0) {
      err = errno;
      return UniqueFd();
    }
    // The directory before is let go only now, after the next one was opened through it.
    held.reset(next);
    current = next;
  }
  // Only the last name gets the caller's flags and mode, so O_CREAT or O_TRUNC cannot act on a
  // directory along the way.
  UniqueFd last(retry_eintr_openat(current, names->back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!last) {
    err = errno;
    return last;
  }
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing.
  if ((flags & O_PATH) != 0) {
    struct stat st {};
    if (::fstat(last.get(), &st) != 0) {
      err = errno;
      return UniqueFd();
    }
    if (S_ISLNK(st.st_mode)) {
      // openat2 gives the same ELOOP for a link under RESOLVE_NO_SYMLINKS, so callers see one
      // error from both methods.
      err = ELOOP;
      return UniqueFd();
    }
  }
  return last;
}

// `open_beneath` without throwing: an empty descriptor, and the system
// error in `err`, on failure.
UniqueFd open_beneath_or_error(int dir_fd, const std::string& path, int flags, mode_t mode,
                               BeneathMethod method, int& err) {
  if (method == BeneathMethod::NameByName ||
      (method == BeneathMethod::Auto && openat2_state.load(std::memory_order_relaxed) == Openat2::Missing)) {
    return open_name_by_name(dir_fd, path, flags, mode, err);
  }
  const int fd = call_openat2(dir_fd, path, flags, mode);
  if (fd >= 0) {
    openat2_state.store(Openat2::Present, std::memory_order_relaxed);
    return UniqueFd(fd);
  }
  err = errno;
  // Only ENOSYS leads to the walk. Other errors, such as ELOOP or EXDEV, are the kernel's answer
  // about this path and are returned as they are. A caller that asked for Openat2 explicitly gets
  // ENOSYS back.
  if (err == ENOSYS && method == BeneathMethod::Auto) {
    openat2_state.store(Openat2::Missing, std::memory_order_relaxed);
    return open_name_by_name(dir_fd, path, flags, mode, err);
  }
  return UniqueFd();
}

}  // namespace

UniqueFd open_beneath(int dir_fd, const std::string& path, int flags, mode_t mode, BeneathMethod method) {
  int err = 0;
  UniqueFd fd = open_beneath_or_error(dir_fd, path, flags, mode, method, err);
  if (!fd) throw errno_error(err);
  return fd;
}

UniqueFd open_directory(const std::string& path) {
  const int fd = retry_eintr_openat(AT_FDCWD, path.c_str(), kDirectoryHandle, 0);
  if (fd < 0) throw errno_error(errno);
  return UniqueFd(fd);
}

// `dir` must hold an open descriptor: an empty one is exactly how `anywhere` marks a scope that is
// not confined.
PathScope PathScope::beneath(UniqueFd dir) { return PathScope(std::move(dir)); }

PathScope PathScope::anywhere() { return PathScope(UniqueFd()); }

// `err` is written only on failure, so it means something only when the returned descriptor is
// empty.
UniqueFd PathScope::open_or_error(const std::string& path, int flags, mode_t mode, int& err) const {
  if (confined()) return open_beneath_or_error(dir_.get(), path, flags, mode, BeneathMethod::Auto, err);
  const int fd = retry_eintr_openat(AT_FDCWD, path.empty() ? "." : path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) err = errno;
  return UniqueFd(fd);
}

UniqueFd PathScope::open(const std::string& path, int flags, mode_t mode) const {
  int err = 0;
  UniqueFd fd = open_or_error(path, flags, mode, err);
  if (!fd) throw errno_error(err);
  return fd;
}

UniqueFd PathScope::open_directory(const std::string& path) const { return open(path, kDirectoryHandle); }

UniqueFd PathScope::open_location(const std::string& path) const { return open(path, O_PATH); }

std::optional<UniqueFd> PathScope::open_location_if_possible(const std::string& path) const {
  int err = 0;
  UniqueFd fd = open_or_error(path, O_PATH, 0, err);
  if (!fd) return std::nullopt;
  return fd;
}

UniqueFd PathScope::make_directories(const std::string& path) const {
  int err = 0;
  if (UniqueFd there = open_or_error(path, kDirectoryHandle, 0, err)) return there;  // usually there already
  // Only a missing name is worth creating; a file in the way, a link or a refused path fails here
  // before anything is made.
  if (err != ENOENT) throw errno_error(err);
  // Down from the top, creating what is missing. Confined, each name is
  // opened in the directory before it without following a link.
  std::vector<std::string> names;
  UniqueFd current;
  if (confined()) {
    std::optional<std::vector<std::string>> beneath = names_beneath(path);
    if (!beneath) throw errno_error(EXDEV);
    names = std::move(*beneath);
    // A second descriptor for the scope's directory, since `current` is replaced on the way down
    // and `dir_` must stay open for later calls.
    current = open_beneath(dir_.get(), ".", kDirectoryHandle);
  } else {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      // Empty names from repeated slashes are skipped, but "." and ".." are kept for the kernel to
      // resolve. The leading slash is lost here, so the starting directory below has to bring it
      // back.
      if (slash != 0) names.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    current.reset(retry_eintr_openat(AT_FDCWD, path.starts_with('/') ? "/" : ".", kDirectoryHandle, 0));
    if (!current) throw errno_error(errno);
  }
  const int follow = confined() ? O_NOFOLLOW : 0;
  for (const std::string& name : names) {
    int next = retry_eintr_openat(current.get(), name.c_str(), kDirectoryHandle | follow, 0);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means that someone else made the name after the open failed. The open that follows
      // decides whether it is a directory, and when confined it also refuses a link put there.
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) throw errno_error(errno);
      next = retry_eintr_openat(current.get(), name.c_str(), kDirectoryHandle | follow, 0);
    }
    if (next < 0) throw errno_error(errno);
    // Each new directory becomes the base for the next name; the last one is what the caller
    // receives.
    current.reset(next);
  }
  return current;
}

std::optional<struct stat> PathScope::status_or_error(const std::string& path, int& err) const {
  struct stat st {};
  if (confined()) {
    // Resolving first and then asking the descriptor ties the status to the very file that was
    // found inside the scope. O_PATH needs no read permission on that file and does not wait on a
    // FIFO.
    const UniqueFd fd = open_beneath_or_error(dir_.get(), path, O_PATH, 0, BeneathMethod::Auto, err);
    if (!fd) return std::nullopt;
    if (::fstat(fd.get(), &st) != 0) {
      err = errno;
      return std::nullopt;
    }
  } else if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  return st;
}

struct stat PathScope::status(const std::string& path) const {
  int err = 0;
  const std::optional<struct stat> st = status_or_error(path, err);
  if (!st) throw errno_error(err);
  return *st;
}

std::optional<struct stat> PathScope::status_if_possible(const std::string& path) const {
  int err = 0;
  // The error is dropped, so a caller that must tell a missing file from a refused one needs
  // `status`.
  return status_or_error(path, err);
}

UniqueFd open_at(int dir, const std::string& name, int flags, mode_t mode) {
  const int fd = retry_eintr_openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw errno_error(errno);
  return UniqueFd(fd);
}

void rename_at(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name) {
  // An existing file at the new name is replaced in one step, but both directories must be on the
  // same file system, or this fails with EXDEV.
  if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) throw errno_error(errno);
}

void unlink_at(int dir, const std::string& name) {
  // With flags 0 this removes files and links, the link itself and not its target; a directory is
  // refused.
  if (::unlinkat(dir, name.c_str(), 0) != 0) throw errno_error(errno);
}

std::optional<struct stat> status_at(int dir, const std::string& name, bool follow_link) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> status_of(const std::string& path, bool follow_link) {
  struct stat st {};
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return st;
}

bool is_directory(const struct stat& st) { return S_ISDIR(st.st_mode); }

bool is_regular_file(const struct stat& st) { return S_ISREG(st.st_mode); }

std::optional<std::string> link_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  // readlink adds no terminator and returns the length, so the buffer is cut to it; otherwise the
  // result would carry trailing zero bytes.
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace kelvane::fs
