#include "fs/lock_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "fs/atomic_file.hpp"
#include "fs/fd_io.hpp"
#include "task/wait.hpp"
#include "text/unicode.hpp"

namespace kelvane::fs {
namespace {

// Lock files hold a few bytes; anything much longer is not a pid.
constexpr std::size_t kMaxLockFileBytes = 4096;

enum class Publish { Created, Exists, Failed };

std::string pid_line() { return std::to_string(static_cast<unsigned long>(::getpid())) + "\n"; }

// For file systems without hard links: exclusive create, then write. A failed
// write removes the file again rather than leaving an empty lock.
Publish publish_by_exclusive_create(const std::filesystem::path& lock) {
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? Publish::Exists : Publish::Failed;
  const bool ok = write_all_to_fd(fd, pid_line()) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(lock.c_str());
    return Publish::Failed;
  }
  return Publish::Created;
}

// Writes our pid to a private file and links it into place, so the lock
// appears with its contents in one step.
Publish publish_pid(const std::filesystem::path& lock) {
  std::filesystem::path temp;
  try {
    temp = atomic_temp_path(lock);
  } catch (...) {
    return Publish::Failed;
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Publish::Failed;
  const bool written = write_all_to_fd(fd, pid_line()) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temp.c_str());
    return Publish::Failed;
  }
  Publish result = Publish::Created;
  if (::link(temp.c_str(), lock.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      result = Publish::Exists;
    } else if (err == EPERM || err == EOPNOTSUPP) {
      ::unlink(temp.c_str());
      return publish_by_exclusive_create(lock);
    } else {
      result = Publish::Failed;
    }
  }
  ::unlink(temp.c_str());
  return result;
}

// The file's text when it can be read whole and is valid UTF-8.
std::optional<std::string> read_lock_text(const std::filesystem::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[512];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxLockFileBytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok || !text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> read_lock_pid(const std::filesystem::path& lock) {
  const auto text = read_lock_text(lock);
  if (!text) return std::nullopt;
  return parse_lock_pid(*text);
}

// Deletes the lock only if it still names `dead_pid`, under an exclusive
// flock on its directory, so that of several takers who saw the same stale
// lock exactly one deletes it and none deletes a lock taken anew since.
void break_stale_lock(const std::filesystem::path& lock, std::uint32_t dead_pid) {
  std::filesystem::path dir = lock.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  int rc;
  do {
    rc = ::flock(dfd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 && read_lock_pid(lock) == dead_pid) ::unlink(lock.c_str());
  ::close(dfd);  // releases the flock
}

}  // namespace

LockFileGuard::~LockFileGuard() { release(); }

LockFileGuard::LockFileGuard(LockFileGuard&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

LockFileGuard& LockFileGuard::operator=(LockFileGuard&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void LockFileGuard::release() noexcept {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

bool is_process_running(std::uint32_t pid) {
  // kill(0, 0) and negative ids address process groups, not one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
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

LockAttempt try_lock_file_once(const std::filesystem::path& path, LiveHolders live) {
  LockAttempt attempt;
  if (publish_pid(path) == Publish::Created) {
    attempt.outcome = LockAttempt::Outcome::Acquired;
    attempt.guard.emplace(path);
    return attempt;
  }
  // Whatever made the creation fail, what is at the path now decides.
  attempt.holder = read_lock_pid(path);
  if (!attempt.holder) return attempt;
  const bool ours = *attempt.holder == static_cast<std::uint32_t>(::getpid());
  if (is_process_running(*attempt.holder) && !(ours && live == LiveHolders::OthersOnly)) return attempt;
  break_stale_lock(path, *attempt.holder);
  attempt.outcome = LockAttempt::Outcome::BrokeStale;
  return attempt;
}

std::optional<LockFileGuard> acquire_lock_file(const std::filesystem::path& path, const LockRetry& retry,
                                               std::stop_token stop) {
  for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
    LockAttempt result = try_lock_file_once(path);
    switch (result.outcome) {
      case LockAttempt::Outcome::Acquired:
        return std::move(result.guard);
      case LockAttempt::Outcome::BrokeStale:
        continue;
      case LockAttempt::Outcome::Busy:
        if (attempt < retry.attempts && task::sleep_for(retry.pause, stop)) return std::nullopt;
        break;
    }
  }
  return std::nullopt;
}

}  // namespace kelvane::fs
