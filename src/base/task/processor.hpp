#pragma once
// Keeping a thread to one processor.
//
// A turn's thread sleeps and wakes many times in one tool round trip: for
// the answer's head, for the stream's pieces, for a file tool's end. At
// each wake-up the scheduler places it anew, often on some idle processor:
// on a virtual machine that is the wake-up of a halted processor, and the
// thread's data is cold in that processor's caches. A thread kept to the
// processor it runs on wakes where it slept, and a blocking-pool task it
// hands over runs on that processor too (the pool brings a sleeping
// thread there for the task), so the hand-over wakes nobody elsewhere.
//
// The keep is for that one thread: what it starts does not inherit it.
// Threads made by `task::spawn` and by the blocking pool, threads a pool
// task starts, and child processes get the processors the thread had
// before it was kept (`ProcessorsRestored` around their start), so a
// command's build or a search's threads still use the whole machine.

#include <optional>

namespace kelvane::task {

/// Keeps the calling thread to the processor it runs on, for its lifetime.
/// Does nothing where the thread may run on one processor only, or where
/// the system refuses. Not nested: a second keep on a kept thread does
/// nothing.
class KeptToProcessor {
 public:
  KeptToProcessor() noexcept;
  /// Gives the thread back the processors it had.
  ~KeptToProcessor();
  KeptToProcessor(const KeptToProcessor&) = delete;
  KeptToProcessor& operator=(const KeptToProcessor&) = delete;

  bool kept() const { return kept_; }

 private:
  bool kept_ = false;
};

/// The processor the calling thread is kept to; nullopt when it is not.
std::optional<int> kept_processor() noexcept;

/// While it lives, a kept thread may run on the processors it had before
/// it was kept, so that a thread or a child process it starts meanwhile
/// inherits those. It is kept again afterwards, to the processor it is on
/// then. Does nothing on a thread that is not kept.
class ProcessorsRestored {
 public:
  ProcessorsRestored() noexcept;
  ~ProcessorsRestored();
  ProcessorsRestored(const ProcessorsRestored&) = delete;
  ProcessorsRestored& operator=(const ProcessorsRestored&) = delete;

 private:
  bool restored_ = false;
};

}  // namespace kelvane::task
