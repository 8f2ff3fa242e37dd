/*
 * Reports both ways of missing the lock, an exception and an empty result, with the same message
 * naming the path.
 */
#include "session/store/write_lock.hpp"

#include "error/error.hpp"
#include "text/unicode.hpp"

namespace kelvane::session {

AdvisoryLockGuard advisory_lock(const std::filesystem::path& path, const fs::LockRetry& retry,
                                std::stop_token stop, int held) {
  const auto refused = [&] { return "could not acquire session lock: " + text::utf8_lossy(path.native()); };
  auto guard =
      with_context(refused, [&] { return fs::acquire_lock_file(path, retry, std::move(stop), held); });
  if (!guard) throw Error(refused());
  // Moving the guard out passes the held lock to the caller.
  return std::move(*guard);
}

}  // namespace kelvane::session
