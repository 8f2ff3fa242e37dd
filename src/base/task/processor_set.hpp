#pragma once
// What the blocking pool needs of the processor keep (task/processor.hpp):
// a thread's processor set, read and set by system call.

#include <sched.h>
#include <sys/types.h>

#include <optional>

namespace kelvane::task::detail {

/// A kept thread's processor, and the processors it had before.
struct Keep {
  int processor;
  cpu_set_t wide;
};

/// The calling thread's keep; nullopt when it is not kept.
std::optional<Keep> this_thread_keep() noexcept;

/// The processors the calling thread may run on; nullopt if they cannot be
/// read.
std::optional<cpu_set_t> this_thread_processors() noexcept;

/// Moves the thread `tid` (which must not be running a task: a sleeping
/// pool thread) to `processor` alone. False if the system refuses.
bool bring_thread_to(pid_t tid, int processor) noexcept;

/// Sets the calling thread's processors to `set`. False if refused.
bool set_this_thread_processors(const cpu_set_t& set) noexcept;

/// For a pool thread running a kept caller's task on the caller's
/// processor: while it lives, the thread counts as kept as `keep` says, so
/// that what the task starts is not kept (`ProcessorsRestored`). It does
/// not change the thread's processors, neither at its start nor at its end.
class KeptForTask {
 public:
  explicit KeptForTask(const Keep& keep) noexcept;
  ~KeptForTask();
  KeptForTask(const KeptForTask&) = delete;
  KeptForTask& operator=(const KeptForTask&) = delete;
};

}  // namespace kelvane::task::detail
