#pragma once
// Keeps tasks whose owner has let go of them without stopping them: the
// owner hands the handle over and goes on, the task runs to its end. Handles
// of tasks that have ended are dropped at the next hand-over; the rest are
// stopped and awaited when the reaper itself is destroyed, so no task
// outlives its owner's owner.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "task/task.hpp"

namespace kelvane::task {

template <class T>
class Reaper {
 public:
  /// Takes `handle` over without stopping its task; first drops the handles
  /// of tasks that have ended (which joins them without waiting long).
  void adopt(JoinHandle<T> handle) {
    held_.erase(
        std::remove_if(held_.begin(), held_.end(), [](const JoinHandle<T>& h) { return h.is_finished(); }),
        held_.end());
    held_.push_back(std::move(handle));
  }

  /// How many handed-over tasks are still held.
  std::size_t held() const { return held_.size(); }

 private:
  std::vector<JoinHandle<T>> held_;
};

}  // namespace kelvane::task
