#include "task/look.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

namespace kelvane::task {
namespace {

// A give-way with nobody else to run returns within a few microseconds;
// one this long ran another thread here.
constexpr std::chrono::microseconds kPushedOff{50};
// How long looks stay off once a busy spell showed: such a spell (a build,
// another program's work) lasts seconds, and while it lasts each look
// would cost a neighbour's slice.
constexpr std::chrono::seconds kLooksOffFor{1};

// Give-ways that ran others, with no look between them whose give-ways all
// ran nobody, that make a busy spell rather than a moment of some other
// thread's work (such as this program's own at its start).
constexpr int kPushedOffInARow = 2;

// Process-wide: the steady clock's count until which looks are off, and
// how many give-ways in a row ran others.
std::atomic<Clock::rep> looks_off_until{0};
std::atomic<int> pushed_off_in_a_row{0};

bool looks_on_at(Clock::time_point now) {
  return now.time_since_epoch().count() >= looks_off_until.load(std::memory_order_relaxed);
}

}  // namespace

bool looks_on() { return looks_on_at(Clock::now()); }

void turn_looks_on() {
  looks_off_until.store(0, std::memory_order_relaxed);
  pushed_off_in_a_row.store(0, std::memory_order_relaxed);
}

Look::Look(std::chrono::microseconds length) {
  const Clock::time_point now = Clock::now();
  until_ = looks_on_at(now) ? now + length : Clock::time_point::min();
}

Look::~Look() {
  // A look whose give-ways all ran nobody: this processor was free.
  if (gave_way_ && !pushed_off_) pushed_off_in_a_row.store(0, std::memory_order_relaxed);
}

bool Look::again() {
  // Someone else ran here for a while, and still nothing has come.
  if (pushed_off_) return false;
  const Clock::time_point before = Clock::now();
  if (before >= until_ || !looks_on_at(before)) return false;
  std::this_thread::yield();
  gave_way_ = true;
  pushed_off_ = Clock::now() - before > kPushedOff;
  if (pushed_off_) {
    // Counted even when what was awaited has come meanwhile: it may have
    // come at the start of the give-way, which went on regardless.
    if (pushed_off_in_a_row.fetch_add(1, std::memory_order_relaxed) + 1 >= kPushedOffInARow) {
      pushed_off_in_a_row.store(0, std::memory_order_relaxed);
      looks_off_until.store((Clock::now() + kLooksOffFor).time_since_epoch().count(),
                            std::memory_order_relaxed);
    }
  }
  return true;
}

}  // namespace kelvane::task
