// When the loop draws, on a made-up clock: nothing when nothing changed, a
// burst at once, then at most 60 frames a second.

#include "tui/input/frame_pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvane::tui {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

// Draws every frame as soon as the pacer allows, asking for one every
// `ask_every` from `start` for `length`; returns how many were drawn.
int frames_drawn(FramePacer& pacer, Clock::time_point start, Clock::duration ask_every,
                 Clock::duration length) {
  int drawn = 0;
  for (Clock::time_point now = start; now < start + length; now += 100us) {
    if ((now - start) % ask_every == Clock::duration::zero()) pacer.request();
    if (pacer.due(now)) {
      pacer.drawn(now);
      ++drawn;
    }
  }
  return drawn;
}

TEST(FramePacer, TheFirstFrameAndThenOnlyFramesAskedFor) {
  FramePacer pacer;
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(pacer.due(t0));
  EXPECT_EQ(pacer.next_frame_at(t0), t0);
  pacer.drawn(t0);
  EXPECT_EQ(pacer.last_frame(), t0);
  for (const Clock::duration later : {Clock::duration(0ms), Clock::duration(50ms), Clock::duration(10s)}) {
    EXPECT_FALSE(pacer.due(t0 + later));
    EXPECT_FALSE(pacer.next_frame_at(t0 + later).has_value());
  }
  pacer.request();
  EXPECT_TRUE(pacer.due(t0 + 1ms));
}

TEST(FramePacer, ABurstGoesAtOnceThenFramesWaitTheirTurn) {
  FramePacer pacer;
  const Clock::time_point t0 = Clock::now();
  for (int n = 0; n < FramePacer::kBurst; ++n) {
    pacer.request();
    ASSERT_TRUE(pacer.due(t0)) << "frame " << n + 1 << " of the burst";
    pacer.drawn(t0);
  }
  pacer.request();
  EXPECT_FALSE(pacer.due(t0));
  EXPECT_EQ(pacer.next_frame_at(t0), t0 + FramePacer::kInterval);
  EXPECT_FALSE(pacer.due(t0 + FramePacer::kInterval - 1us));
  EXPECT_TRUE(pacer.due(t0 + FramePacer::kInterval));
}

TEST(FramePacer, AskedForContinuallyItDrawsSixtyASecondAfterTheBurst) {
  struct Case {
    const char* what;
    Clock::duration ask_every;
    int least;
    int most;
  };
  const Case cases[] = {
      {"a report every millisecond", 1ms, 60 + FramePacer::kBurst - 1, 60 + FramePacer::kBurst + 1},
      {"a report every 5 ms", 5ms, 60 + FramePacer::kBurst - 1, 60 + FramePacer::kBurst + 1},
      {"a report every 50 ms", 50ms, 20, 20},  // slower than the cap: each is drawn
  };
  for (const Case& c : cases) {
    FramePacer pacer;
    const int drawn = frames_drawn(pacer, Clock::now(), c.ask_every, 1s);
    EXPECT_GE(drawn, c.least) << c.what;
    EXPECT_LE(drawn, c.most) << c.what;
  }
}

TEST(FramePacer, AQuietSpellGivesTheBurstBack) {
  FramePacer pacer;
  const Clock::time_point t0 = Clock::now();
  (void)frames_drawn(pacer, t0, 1ms, 1s);
  const Clock::time_point later = t0 + 1s + FramePacer::kBurst * FramePacer::kInterval;
  for (int n = 0; n < FramePacer::kBurst; ++n) {
    pacer.request();
    ASSERT_TRUE(pacer.due(later)) << "frame " << n + 1;
    pacer.drawn(later);
  }
  pacer.request();
  EXPECT_FALSE(pacer.due(later));
}

}  // namespace
}  // namespace kelvane::tui
