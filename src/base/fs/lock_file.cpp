#include "fs/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/fd_io.hpp"
#include "log/best_effort.hpp"
#include "task/wait.hpp"
#include "text/unicode.hpp"

namespace kelvane::fs {
namespace {

// Lock files hold a few bytes; anything much longer is not a pid.
constexpr std::size_t kMaxLockFileBytes = 4096;

std::string pid_line() { return std::to_string(static_cast<unsigned long>(::getpid())) + "\n"; }

bool flock_now(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// True while `path` names the file open at `fd` (a symbolic link there is
// not the file).
bool names_file(const std::filesystem::path& path, int fd) {
  struct stat open_file {};
  struct stat at_path {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &at_path) == 0 &&
         open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

// The pid in the open lock file, when it reads whole as UTF-8 and parses.
std::optional<std::uint32_t> read_lock_pid(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxLockFileBytes) return std::nullopt;
  }
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return parse_lock_pid(text);
}

enum class Publish { Created, Exists, Failed };

// For file systems without hard links: exclusive create, flock, then write.
// The file is visible empty for a moment, and a taker may break it in that
// moment (nobody holds it yet): then the path no longer names our file and
// we hold nothing.
Publish publish_by_exclusive_create(const std::filesystem::path& lock, UniqueFd& held) {
  UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return errno == EEXIST ? Publish::Exists : Publish::Failed;
  if (!flock_now(fd.get(), LOCK_EX) || !names_file(lock, fd.get())) return Publish::Exists;
  if (write_all_to_fd(fd.get(), pid_line()) != 0) {
    ::unlink(lock.c_str());
    return Publish::Failed;
  }
  held = std::move(fd);
  return Publish::Created;
}

// Writes our pid to a private file, flocks it and links it into place, so
// that the lock appears with its contents and its holder in one step. On
// success `held` is the flocked descriptor.
Publish publish_pid(const std::filesystem::path& lock, UniqueFd& held) {
  std::filesystem::path temp;
  try {
    temp = atomic_temp_path(lock);
  } catch (...) {
    log::best_effort_failed("kelvane::fs", "name temporary lock file");
    return Publish::Failed;
  }
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return Publish::Failed;
  if (write_all_to_fd(fd.get(), pid_line()) != 0 || !flock_now(fd.get(), LOCK_EX)) {
    ::unlink(temp.c_str());
    return Publish::Failed;
  }
  if (::link(temp.c_str(), lock.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    if (err == EPERM || err == EOPNOTSUPP) return publish_by_exclusive_create(lock, held);
    return err == EEXIST ? Publish::Exists : Publish::Failed;
  }
  ::unlink(temp.c_str());
  held = std::move(fd);
  return Publish::Created;
}

// Publishes the lock file this process holds at `held` as `lock` too, by a
// link to the open file itself (not to a path another process could
// change meanwhile). On success `out` is a descriptor of its own that
// shares the flock.
Publish publish_held(const std::filesystem::path& lock, int held, UniqueFd& out) {
  char source[32];
  std::snprintf(source, sizeof source, "/proc/self/fd/%d", held);
  if (::linkat(AT_FDCWD, source, AT_FDCWD, lock.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return errno == EEXIST ? Publish::Exists : Publish::Failed;
  }
  UniqueFd fd(::fcntl(held, F_DUPFD_CLOEXEC, 0));
  if (!fd) {
    ::unlink(lock.c_str());
    return Publish::Failed;
  }
  out = std::move(fd);
  return Publish::Created;
}

// What is at the lock path decides: a file somebody flocks is held; one
// that nobody does was left behind and is deleted, by whoever holds its
// flock while checking that the path still names it (so by one taker only).
LockAttempt look_at_existing(const std::filesystem::path& lock) {
  LockAttempt attempt;
  bool regular = false;
  const UniqueFd fd = open_lock_path(lock, O_RDONLY, regular);
  if (!fd) {
    if (errno == ENOENT) attempt.outcome = LockAttempt::Outcome::Vanished;
    if (errno == ELOOP) attempt.outcome = LockAttempt::Outcome::NotRegular;
    return attempt;
  }
  if (!regular) {
    attempt.outcome = LockAttempt::Outcome::NotRegular;
    return attempt;
  }
  if (!flock_now(fd.get(), LOCK_EX)) {
    attempt.holder = read_lock_pid(fd.get());
    return attempt;
  }
  if (!names_file(lock, fd.get())) {
    attempt.outcome = LockAttempt::Outcome::Vanished;
    return attempt;
  }
  ::unlink(lock.c_str());
  attempt.outcome = LockAttempt::Outcome::BrokeStale;
  return attempt;  // closing the descriptor lets go of the dead lock
}

}  // namespace

LockFileGuard& LockFileGuard::operator=(LockFileGuard&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

void LockFileGuard::release() noexcept {
  if (!fd_) return;
  // Unlinked while still held, so that nobody can take the file in between.
  if (names_file(path_, fd_.get())) ::unlink(path_.c_str());
  fd_.reset();
}

std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
  std::string_view s = text::trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

UniqueFd open_lock_path(const std::filesystem::path& path, int flags, bool& regular) {
  regular = false;
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return fd;
  struct stat st {};
  regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  return fd;
}

std::optional<std::uint32_t> lock_file_holder(const std::filesystem::path& path) {
  bool regular = false;
  const UniqueFd fd = open_lock_path(path, O_RDONLY, regular);
  if (!fd || !regular) return std::nullopt;
  return read_lock_pid(fd.get());
}

LockAttempt try_lock_file_once(const std::filesystem::path& path, int held_lock) {
  UniqueFd held;
  Publish published = held_lock >= 0 ? publish_held(path, held_lock, held) : Publish::Failed;
  if (published == Publish::Failed) published = publish_pid(path, held);
  if (published == Publish::Created) {
    LockAttempt attempt;
    attempt.outcome = LockAttempt::Outcome::Acquired;
    attempt.guard.emplace(std::move(held), path);
    return attempt;
  }
  // Whatever made the creation fail, what is at the path now decides.
  return look_at_existing(path);
}

std::optional<LockFileGuard> acquire_lock_file(const std::filesystem::path& path, const LockRetry& retry,
                                               std::stop_token stop, int held) {
  for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
    LockAttempt result = try_lock_file_once(path, held);
    switch (result.outcome) {
      case LockAttempt::Outcome::Acquired:
        return std::move(result.guard);
      case LockAttempt::Outcome::BrokeStale:
      case LockAttempt::Outcome::Vanished:
        continue;
      case LockAttempt::Outcome::Busy:
        if (attempt < retry.attempts && task::sleep_for(retry.pause, stop)) return std::nullopt;
        break;
      case LockAttempt::Outcome::NotRegular:
        throw Error(kLockNotRegularFile);
    }
  }
  return std::nullopt;
}

}  // namespace kelvane::fs
