#include "task/wait.hpp"

#include <mutex>

namespace kelvane::task {

WaitStatus wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                      std::stop_token token, Deadline deadline, WaitCondition ready) {
  const bool ok = deadline.is_never() ? cv.wait(lock, token, ready)
                                      : cv.wait_until(lock, token, deadline.time_point(), ready);
  if (ok) return WaitStatus::Ready;
  return token.stop_requested() ? WaitStatus::Cancelled : WaitStatus::TimedOut;
}

bool sleep_until(Deadline deadline, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return wait_until(cv, lock, std::move(token), deadline, [] { return false; }) == WaitStatus::Cancelled;
}

}  // namespace kelvane::task
