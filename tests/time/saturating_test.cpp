/*
 * Checks that arithmetic on durations, counts and instants stops at the ends of the range instead
 * of wrapping. The cases sit right at the limits, one step inside and one step outside, and the
 * later tests chain the helpers the way an age or deadline computation would.
 */
#include "time/saturating.hpp"

#include <gtest/gtest.h>

#include "time/timestamp.hpp"

namespace kelvane::time {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Saturating, SecondsClampInsteadOfWrapping) {
  // The largest whole number of seconds that nanoseconds can hold: 9223372036. One second more
  // would overflow the signed 64-bit count.
  const std::uint64_t fits = static_cast<std::uint64_t>(nanoseconds::max().count()) / 1'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t seconds;
    nanoseconds expected;
  };
  const Case cases[] = {
      {"zero", 0, nanoseconds{0}},
      {"command time-out", 120, seconds{120}},
      {"largest that fits", fits, seconds{fits}},
      {"one more", fits + 1, nanoseconds::max()},
      {"u64 max", UINT64_MAX, nanoseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saturating_seconds(c.seconds), c.expected);
  }
  EXPECT_EQ(saturating_millis(1500), std::chrono::milliseconds{1500});
  EXPECT_EQ(saturating_millis(UINT64_MAX), nanoseconds::max());
}

TEST(Saturating, SignedCountsClampAtBothEnds) {
  const std::int64_t fits = nanoseconds::max().count() / 1'000'000'000;
  struct Case {
    const char* name;
    std::int64_t seconds;
    nanoseconds expected;
  };
  const Case cases[] = {
      {"negative", -120, seconds{-120}},           {"largest that fits", fits, seconds{fits}},
      {"one more", fits + 1, nanoseconds::max()},  {"smallest that fits", -fits, seconds{-fits}},
      {"one less", -fits - 1, nanoseconds::min()}, {"i64 min", INT64_MIN, nanoseconds::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saturating_signed_duration(c.seconds), c.expected);
  }
}

TEST(Saturating, MultiplyAndAddClamp) {
  EXPECT_EQ(saturating_mul(86400, 7), 604800u);
  EXPECT_EQ(saturating_mul(0, UINT64_MAX), 0u);
  // The smallest factor whose product with 86400 no longer fits in 64 bits.
  EXPECT_EQ(saturating_mul(UINT64_MAX / 86400 + 1, 86400), UINT64_MAX);

  EXPECT_EQ(saturating_add(nanoseconds::max() - nanoseconds{5}, nanoseconds{10}), nanoseconds::max());
  EXPECT_EQ(saturating_add(nanoseconds::min() + nanoseconds{5}, nanoseconds{-10}), nanoseconds::min());
  EXPECT_EQ(saturating_add(nanoseconds{5}, nanoseconds{-10}), nanoseconds{-5});
}

TEST(Saturating, InstantsStayInsideTheClock) {
  const Timestamp now = now_utc();
  EXPECT_EQ(saturating_add(now, saturating_seconds(UINT64_MAX)), Timestamp::max());
  EXPECT_EQ(saturating_add(now, seconds{60}), now + seconds{60});
  // A cut-off "older than" a huge age lies before every instant: nothing is old.
  const Timestamp before_epoch = Timestamp{} - seconds{1};
  // The product clamps to UINT64_MAX, the seconds then clamp to `nanoseconds::max()`, and taking
  // that from a point before the epoch passes the lower end, so the result is the minimum.
  EXPECT_EQ(saturating_sub(before_epoch, saturating_seconds(saturating_mul(UINT64_MAX, 86400))),
            Timestamp::min());
  // Starting after the epoch, the same subtraction still fits and does not clamp, so the check
  // asks just for an instant before the epoch.
  EXPECT_LT(saturating_sub(now, saturating_seconds(saturating_mul(UINT64_MAX, 86400))), Timestamp{});
  EXPECT_EQ(saturating_sub(now, seconds{60}), now - seconds{60});
  // `nanoseconds::min()` has no positive counterpart, so subtracting it cannot be done by negating
  // it and adding.
  EXPECT_EQ(saturating_sub(now, nanoseconds::min()), Timestamp::max());

  // A deadline that never comes is not one that has already passed.
  EXPECT_GT(deadline_after(saturating_seconds(UINT64_MAX)), std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace kelvane::time
