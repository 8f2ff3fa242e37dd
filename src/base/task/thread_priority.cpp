#include "task/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace kelvane::task {

void lower_this_thread_priority(int nice) noexcept {
  // On Linux a thread id names that thread alone for setpriority.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
}

}  // namespace kelvane::task
