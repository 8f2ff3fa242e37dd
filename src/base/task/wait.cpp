#include "task/wait.hpp"

#include <mutex>
#include <optional>

namespace kelvane::task {

WaitStatus wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                      std::stop_token token, Deadline deadline, WaitCondition ready) {
  const bool ok = deadline.is_never() ? cv.wait(lock, token, ready)
                                      : cv.wait_until(lock, token, deadline.time_point(), ready);
  if (ok) return WaitStatus::Ready;
  return token.stop_requested() ? WaitStatus::Cancelled : WaitStatus::TimedOut;
}

WaitStatus wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::stop_token token,
                      Deadline deadline, WaitCondition ready) {
  if (ready()) return WaitStatus::Ready;
  if (token.stop_requested()) return WaitStatus::Cancelled;
  // The stop request takes the lock before it notifies: the waiter is then
  // either before its look at the token or inside the wait, never between.
  // The callback is made and dropped without the lock, since the request
  // may run it at once on this thread, and dropping it waits for a run on
  // another that may want the lock.
  std::mutex& mutex = *lock.mutex();
  const auto notify = [&mutex, &cv] {
    { const std::lock_guard held(mutex); }
    cv.notify_all();
  };
  std::optional<std::stop_callback<decltype(notify)>> wake;
  if (token.stop_possible()) {
    lock.unlock();
    wake.emplace(token, notify);
    lock.lock();
  }
  WaitStatus status = WaitStatus::Ready;
  while (!ready()) {
    if (token.stop_requested()) {
      status = WaitStatus::Cancelled;
      break;
    }
    if (deadline.is_never()) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, deadline.time_point()) == std::cv_status::timeout) {
      if (!ready()) status = WaitStatus::TimedOut;
      break;
    }
  }
  if (wake) {
    lock.unlock();
    wake.reset();
    lock.lock();
  }
  return status;
}

bool sleep_until(Deadline deadline, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return wait_until(cv, lock, std::move(token), deadline, [] { return false; }) == WaitStatus::Cancelled;
}

}  // namespace kelvane::task
