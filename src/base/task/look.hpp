#pragma once
// A short look for something awaited before sleeping for it. A thread that
// looks instead of sleeping spares itself a wake-up (on a virtual machine,
// the wake-up of a halted processor) when the thing comes within the
// moment, as a nearby server's answer or a small file tool's end often
// does.
//
// Where other work wants the processor, looking is the wrong bet: the
// scheduler favours a thread that slept over one that kept running, and a
// looking thread that gives way to a busy neighbour gets the processor
// back only after the neighbour's slice, milliseconds later, however soon
// the awaited thing came. So a look gives way between its glances, and a
// give-way that let someone else run for a while ends it unless the next
// glance finds the thing. Two such give-ways in a row (with no look between
// them whose give-ways all ran nobody) mark a busy spell, not a moment of
// some other thread's work: every look in the process is then off for the
// next second, and the waits sleep at once.

#include <chrono>

#include "task/wait.hpp"

namespace kelvane::task {

class Look {
 public:
  /// A look of at most `length` from now; over at once while looks are off.
  explicit Look(std::chrono::microseconds length);
  ~Look();
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;

  /// For a glance that found nothing: gives way to any thread waiting for
  /// this processor, then true while the look goes on; false once it is
  /// over (its length passed, or looks are off). One thread.
  bool again();

 private:
  Clock::time_point until_;
  bool gave_way_ = false;  // at least once
  // A give-way ran another thread for a while; the look ends at the next
  // glance that finds nothing, so it is always the last give-way.
  bool pushed_off_ = false;
};

/// Whether looks are on in this process now.
bool looks_on();
/// Turns looks on again at once (tests that made them go off).
void turn_looks_on();

}  // namespace kelvane::task
