#include "session/store/session_lock.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "fs/lock_file.hpp"
#include "text/unicode.hpp"

namespace kelvane::session {
namespace {

// A stale mark is broken and the file made again; a few rounds at most,
// so that a mark that keeps coming back stale or going away cannot hold us
// for ever.
constexpr int kLockAttempts = 3;

struct HeldMark {
  std::size_t holds = 0;
  fs::LockFileGuard file;
};

// The marks this process holds, by lock path. Never destroyed: a hold that
// outlives the static objects at exit must still find it (a mark left
// behind then is stale, as after a crash).
struct MarkTable {
  std::mutex mutex;
  std::map<std::filesystem::path, HeldMark> held;  // guarded by `mutex`
};

MarkTable& marks() {
  static MarkTable* table = new MarkTable;
  return *table;
}

// One spelling per session directory, so that two handles reaching it by
// different paths share one mark.
std::filesystem::path lock_key(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(dir, ec);
  if (ec) canonical = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) canonical = dir.lexically_normal();
  return canonical / kSessionLockName;
}

}  // namespace

SessionLock SessionLock::acquire(const std::filesystem::path& dir, std::string_view id) {
  std::filesystem::path key = lock_key(dir);
  MarkTable& table = marks();
  const std::lock_guard lock(table.mutex);
  if (const auto found = table.held.find(key); found != table.held.end()) {
    ++found->second.holds;
    return SessionLock(std::move(key));
  }
  std::optional<std::uint32_t> holder;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    fs::LockAttempt taken = fs::try_lock_file_once(key);
    if (taken.outcome == fs::LockAttempt::Outcome::Acquired) {
      table.held.emplace(key, HeldMark{.holds = 1, .file = std::move(*taken.guard)});
      return SessionLock(std::move(key));
    }
    if (taken.outcome == fs::LockAttempt::Outcome::Busy) {
      holder = taken.holder;
      break;
    }
    if (taken.outcome == fs::LockAttempt::Outcome::NotRegular) {
      throw Error(fs::kLockNotRegularFile)
          .context("could not acquire session lock: " + text::utf8_lossy(key.native()));
    }
  }
  if (holder) {
    throw Error("session " + std::string(id) + " is in use by process " + std::to_string(*holder),
                SessionInUse(holder));
  }
  throw Error("session is in use by another process. Remove " +
                  text::utf8_lossy((dir / kSessionLockName).native()) + " if stale.",
              SessionInUse(std::nullopt));
}

int SessionLock::file_descriptor() const {
  if (key_.empty()) return -1;
  MarkTable& table = marks();
  const std::lock_guard lock(table.mutex);
  const auto found = table.held.find(key_);
  return found != table.held.end() ? found->second.file.fd() : -1;
}

SessionLock::~SessionLock() { release(); }

SessionLock::SessionLock(SessionLock&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

void SessionLock::release() noexcept {
  if (key_.empty()) return;
  MarkTable& table = marks();
  const std::lock_guard lock(table.mutex);
  if (const auto found = table.held.find(key_); found != table.held.end() && --found->second.holds == 0) {
    table.held.erase(found);  // deletes the file
  }
  key_.clear();
}

}  // namespace kelvane::session
