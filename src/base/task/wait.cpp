#include "task/wait.hpp"

#include <mutex>

namespace kelvane::task {

bool sleep_until(Deadline deadline, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return wait_until(cv, lock, std::move(token), deadline, [] { return false; }) == WaitStatus::Cancelled;
}

}  // namespace kelvane::task
