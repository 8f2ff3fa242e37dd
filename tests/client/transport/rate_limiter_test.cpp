#include "client/transport/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace kelvane::client {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

const Clock::time_point t0 = Clock::time_point(1000s);

TEST(RateLimiter, ThirtyStartsPassThenTheWindowDecides) {
  RateLimiter limiter;
  // 30 starts one second apart all pass.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(limiter.acquire(t0 + i * 1s), 0ns) << i;
  const Clock::time_point now = t0 + 30s;
  // The 31st waits 60.1 s minus the age of the first (30 s old).
  EXPECT_EQ(limiter.acquire(now), 30s + 100ms);
  // The 32nd at the same moment waits for the second start (29 s old).
  EXPECT_EQ(limiter.acquire(now), 31s + 100ms);
  EXPECT_EQ(limiter.size(), 30u);

  // Another window length changes only the window.
  RateLimiter short_window(1s);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(short_window.acquire(t0), 0ns);
  EXPECT_EQ(short_window.acquire(t0 + 400ms), 600ms + 100ms);
}

TEST(RateLimiter, AStartExactlyOneWindowOldStillCounts) {
  RateLimiter limiter;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(limiter.acquire(t0), 0ns);
  // Exactly 60 s later the first starts still count: 100 ms spacing only.
  EXPECT_EQ(limiter.acquire(t0 + 60s), 100ms);

  RateLimiter other;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(other.acquire(t0), 0ns);
  // One nanosecond older and they are gone.
  EXPECT_EQ(other.acquire(t0 + 60s + 1ns), 0ns);
  EXPECT_EQ(other.size(), 1u);
}

TEST(RateLimiter, WaitingStartsAreRecordedWhenTheyReallyStart) {
  RateLimiter limiter;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(limiter.acquire(t0), 0ns);
  // A caller in a full window is recorded at its planned start, t0 + 60.1 s.
  EXPECT_EQ(limiter.acquire(t0), 60s + 100ms);
  // Half a minute later the oldest real start is 30 s old; the planned one
  // is not yet due and counts with age zero.
  EXPECT_EQ(limiter.acquire(t0 + 30s), 30s + 100ms);
  // Once the window has passed the planned starts, room opens again.
  RateLimiter later;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(later.acquire(t0), 0ns);
  ASSERT_EQ(later.acquire(t0), 60s + 100ms);
  EXPECT_EQ(later.acquire(t0 + 121s), 0ns);
  EXPECT_EQ(later.size(), 1u);
}

}  // namespace
}  // namespace kelvane::client
