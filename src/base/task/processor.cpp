/*
 * Narrows a thread's affinity mask to one processor and widens it again, for a while or for good.
 * The guards share the thread-local `t_keep`: `KeptToProcessor` saves the wide mask there,
 * `ProcessorsRestored` reads it to widen and re-narrow, and `KeptForTask` sets it without a system
 * call. Each guard must therefore end on the thread that made it.
 */
#include "task/processor.hpp"

#include "task/processor_set.hpp"

namespace kelvane::task {

namespace {

using detail::Keep;

thread_local std::optional<Keep> t_keep;

cpu_set_t only(int processor) noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return set;
}

// The range check comes first because `sched_getcpu` gives -1 on failure.
bool allows(const cpu_set_t& set, int processor) noexcept {
  return processor >= 0 && processor < CPU_SETSIZE && CPU_ISSET(processor, &set);
}

}  // namespace

KeptToProcessor::KeptToProcessor() noexcept {
  if (t_keep) return;
  const std::optional<cpu_set_t> wide = detail::this_thread_processors();
  if (!wide || CPU_COUNT(&*wide) < 2) return;
  const int here = ::sched_getcpu();
  if (!allows(*wide, here) || !detail::set_this_thread_processors(only(here))) return;
  // Recorded only once the mask is narrowed, so a refusal leaves the thread not kept.
  t_keep = Keep{here, *wide};
  kept_ = true;
}

KeptToProcessor::~KeptToProcessor() {
  if (!kept_) return;
  (void)detail::set_this_thread_processors(t_keep->wide);
  t_keep.reset();
}

std::optional<int> kept_processor() noexcept {
  if (!t_keep) return std::nullopt;
  return t_keep->processor;
}

ProcessorsRestored::ProcessorsRestored() noexcept {
  // `t_keep` stays set meanwhile, as the destructor needs it.
  if (t_keep) restored_ = detail::set_this_thread_processors(t_keep->wide);
}

ProcessorsRestored::~ProcessorsRestored() {
  if (!restored_) return;
  // Kept again where it is now, which saves a move if the scheduler moved
  // it meanwhile (a spawn waits for its child's start).
  int here = ::sched_getcpu();
  // With `wide` {0,1} and a keep on 1, a reading of -1 falls back to 1.
  if (!allows(t_keep->wide, here)) here = t_keep->processor;
  if (detail::set_this_thread_processors(only(here))) t_keep->processor = here;
}

namespace detail {

std::optional<Keep> this_thread_keep() noexcept { return t_keep; }

std::optional<cpu_set_t> this_thread_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return set;
}

bool bring_thread_to(pid_t tid, int processor) noexcept {
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  const cpu_set_t set = only(processor);
  return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}

bool set_this_thread_processors(const cpu_set_t& set) noexcept {
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

KeptForTask::KeptForTask(const Keep& keep) noexcept { t_keep = keep; }

// Clears rather than restores, so it must not overlap another keep on this thread.
KeptForTask::~KeptForTask() { t_keep.reset(); }

}  // namespace detail

}  // namespace kelvane::task
