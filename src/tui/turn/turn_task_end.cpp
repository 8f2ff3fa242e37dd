/*
 * Implements a one-way signal kept in a mutex-guarded flag: setting it wakes the waiters, and
 * nothing here clears it again.
 */
#include "tui/turn/turn_task_end.hpp"

#include <condition_variable>
#include <mutex>

namespace kelvane::tui {

struct TurnTaskEnd::State {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool set = false;  // guarded by `mutex`
};

TurnTaskEnd::TurnTaskEnd() : state_(std::make_shared<State>()) {}

void TurnTaskEnd::set() const {
  {
    // Changing the flag under the mutex keeps a waiter from testing it and then missing the
    // notification.
    std::lock_guard lock(state_->mutex);
    state_->set = true;
  }
  state_->cv.notify_all();
}

bool TurnTaskEnd::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

bool TurnTaskEnd::wait(task::Deadline deadline) const {
  std::unique_lock lock(state_->mutex);
  return task::wait_until(state_->cv, lock, {}, deadline, [this] { return state_->set; }) ==
         task::WaitStatus::Ready;
}

}  // namespace kelvane::tui
