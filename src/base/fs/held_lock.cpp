/*
 * Opens or creates the lock file, refuses what is not a regular file, then takes the flock on that
 * descriptor. Both public ways in share one routine and differ only in whether they wait. The
 * resulting object owns the descriptor, and closing it gives up the lock.
 */
#include "fs/held_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs/fd_io.hpp"
#include "fs/lock_file.hpp"

namespace kelvane::fs {

std::optional<HeldLock> HeldLock::lock(const std::filesystem::path& path, Kind kind, bool wait) {
  // Neither a link nor a FIFO is waited on or used: anything but a regular
  // file is refused.
  bool regular = false;
  UniqueFd opened = open_lock_path(path, O_RDWR | O_CREAT, regular);
  if (!opened) {
    if (errno == ELOOP) throw Error(kLockNotRegularFile).context("lock " + path.string());
    throw errno_error(errno).context("lock " + path.string());
  }
  if (!regular) throw Error(kLockNotRegularFile).context("lock " + path.string());
  // From here until the HeldLock is built nothing owns the descriptor, so the failure path below
  // closes it itself.
  const int fd = opened.release();
  const int operation = (kind == Kind::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK && !wait) return std::nullopt;
    throw errno_error(err).context("lock " + path.string());
  }
  return HeldLock(fd, path);
}

HeldLock HeldLock::acquire(const std::filesystem::path& path, Kind kind) {
  // A waiting call either returns a lock or throws, so the optional is filled here.
  return std::move(*lock(path, kind, true));
}

std::optional<HeldLock> HeldLock::try_acquire(const std::filesystem::path& path, Kind kind) {
  return lock(path, kind, false);
}

HeldLock::HeldLock(HeldLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    // The -1 left behind keeps the moved-from object from closing this descriptor.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

HeldLock::~HeldLock() { release(); }

void HeldLock::remove_and_release() noexcept {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  release();
}

void HeldLock::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kelvane::fs
