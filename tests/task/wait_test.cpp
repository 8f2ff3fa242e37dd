#include "task/wait.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "time/saturating.hpp"

namespace kelvane::task {
namespace {

using namespace std::chrono_literals;

// Runs `f` on another thread after `delay`; joins on destruction.
template <class F>
std::jthread after(std::chrono::milliseconds delay, F f) {
  return std::jthread([delay, f]() mutable {
    std::this_thread::sleep_for(delay);
    f();
  });
}

TEST(Deadline, NeverAfterAndEarliest) {
  EXPECT_TRUE(Deadline().is_never());
  EXPECT_FALSE(Deadline::never().expired());
  EXPECT_TRUE(Deadline::after(-1ms).expired());
  EXPECT_FALSE(Deadline::after(time::saturating_seconds(UINT64_MAX)).expired());
  const Deadline soon = Deadline::after(1s);
  const Deadline later = Deadline::after(1h);
  EXPECT_EQ(soon.earliest(later).time_point(), soon.time_point());
  EXPECT_EQ(later.earliest(soon).time_point(), soon.time_point());
  EXPECT_EQ(Deadline::never().earliest(soon).time_point(), soon.time_point());
  EXPECT_TRUE(Deadline::never().earliest(Deadline::never()).is_never());
}

TEST(SleepFor, RunsItsCourseWithoutStop) {
  const auto start = Clock::now();
  EXPECT_FALSE(sleep_for(20ms, std::stop_token{}));
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(SleepFor, StopEndsItAtOnce) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds duration;
  };
  const Case cases[] = {
      {"ten seconds", 10s},
      {"saturated u64 seconds", time::saturating_seconds(UINT64_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    const auto start = Clock::now();
    auto stopper = after(20ms, [&stop] { stop.request_stop(); });
    EXPECT_TRUE(sleep_for(c.duration, stop.get_token()));
    EXPECT_LT(Clock::now() - start, 5s);
  }
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(sleep_for(10s, stopped.get_token()));
}

// The same waits on either kind of condition variable.
template <class Cv>
class WaitUntil : public ::testing::Test {};
using ConditionVariables = ::testing::Types<std::condition_variable_any, std::condition_variable>;
TYPED_TEST_SUITE(WaitUntil, ConditionVariables);

TYPED_TEST(WaitUntil, ReportsWhatEndedTheWait) {
  std::mutex mutex;
  TypeParam cv;
  bool ready = false;

  {  // the condition comes true on another thread
    auto setter = after(20ms, [&] {
      {
        std::lock_guard lock(mutex);
        ready = true;
      }
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_EQ(wait_until(cv, lock, {}, Deadline::after(10s), [&] { return ready; }), WaitStatus::Ready);
    EXPECT_TRUE(lock.owns_lock());
  }
  for (const Deadline deadline : {Deadline::never(), Deadline::after(10s)}) {  // stop comes first
    std::stop_source stop;
    auto stopper = after(20ms, [&] { stop.request_stop(); });
    std::unique_lock lock(mutex);
    EXPECT_EQ(wait_until(cv, lock, stop.get_token(), deadline, [] { return false; }), WaitStatus::Cancelled);
    EXPECT_TRUE(lock.owns_lock());
  }
  {  // the deadline comes first, with and without a stop that could come
    std::stop_source stop;
    std::unique_lock lock(mutex);
    EXPECT_EQ(wait_until(cv, lock, {}, Deadline::after(20ms), [] { return false; }), WaitStatus::TimedOut);
    EXPECT_EQ(wait_until(cv, lock, stop.get_token(), Deadline::after(20ms), [] { return false; }),
              WaitStatus::TimedOut);
    EXPECT_TRUE(lock.owns_lock());
  }
  {  // a condition that holds wins over a stop already requested
    std::stop_source stop;
    stop.request_stop();
    std::unique_lock lock(mutex);
    EXPECT_EQ(wait_until(cv, lock, stop.get_token(), Deadline::never(), [&] { return ready; }),
              WaitStatus::Ready);
    ready = false;
    EXPECT_EQ(wait_until(cv, lock, stop.get_token(), Deadline::never(), [&] { return ready; }),
              WaitStatus::Cancelled);
  }
}

// A stop that comes at any moment of a wait, even while the waiter goes in
// or out, ends it: a lost wake-up would hang here, a stop request that
// waited for the waiter's lock while the waiter waited for it would too.
TYPED_TEST(WaitUntil, AStopAtAnyMomentEndsTheWait) {
  std::mutex mutex;
  TypeParam cv;
  for (int round = 0; round < 1000; ++round) {
    std::stop_source stop;
    std::jthread stopper([&stop, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 60));
      stop.request_stop();
    });
    std::unique_lock lock(mutex);
    // A slow look at the condition, with the lock held, is where a stop
    // request most often comes.
    const auto slow_no = [] {
      std::this_thread::sleep_for(20us);
      return false;
    };
    ASSERT_EQ(wait_until(cv, lock, stop.get_token(), Deadline::after(30s), slow_no), WaitStatus::Cancelled);
  }
}

}  // namespace
}  // namespace kelvane::task
