#include "task/look.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

namespace kelvane::task {
namespace {

using namespace std::chrono_literals;

// A thread that keeps the processor this test runs on busy: whoever gives
// way there hands it the processor for its slice.
class Neighbour {
 public:
  Neighbour() {
    const int cpu = ::sched_getcpu();
    if (cpu < 0 || ::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) return;
    pinned_ = true;
    // Made by a thread kept to that processor, it is kept there too.
    thread_ = std::jthread([this](std::stop_token stop) {
      running_.store(true);
      while (!stop.stop_requested()) {
      }
    });
    while (thread_.joinable() && !running_.load()) std::this_thread::yield();
  }
  ~Neighbour() {
    thread_ = {};
    if (pinned_) (void)::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_);
  }
  bool running() const { return running_.load(); }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
  std::atomic<bool> running_{false};
  std::jthread thread_;
};

TEST(Look, EndsWithItsLengthAndAtOnceWhenItHasNone) {
  turn_looks_on();
  Look none(0us);
  EXPECT_FALSE(none.again());

  Look brief(2ms);
  const auto started = Clock::now();
  while (brief.again()) {
  }
  // Over once its length has passed, or earlier should this machine be
  // busy enough to turn looks off; never later than a moment after it.
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST(Look, TwoGiveWaysInARowToABusyNeighbourEndEveryLookUntilLooksAreTurnedOnAgain) {
  turn_looks_on();
  {
    Neighbour neighbour;
    if (!neighbour.running()) GTEST_SKIP() << "this thread cannot be kept to one processor";
    // A give-way hands the neighbour the processor for its slice: the
    // look ends long before its length.
    const auto look_while_pushed_off = [] {
      Look look(10s);
      const auto started = Clock::now();
      while (look.again()) {
      }
      EXPECT_LT(Clock::now() - started, 5s);
    };
    look_while_pushed_off();
    EXPECT_TRUE(looks_on()) << "one give-way alone may have met a moment of some other work";
    look_while_pushed_off();
  }
  EXPECT_FALSE(looks_on());
  // Any other look, on any thread, is over at once now.
  bool other_looked = true;
  std::thread([&] { other_looked = Look(10s).again(); }).join();
  EXPECT_FALSE(other_looked);

  turn_looks_on();
  EXPECT_TRUE(looks_on());
}

TEST(Look, OneGiveWayThatRanAnotherThreadGoesOnWhenTheAwaitedThingHasComeMeanwhile) {
  turn_looks_on();
  Neighbour neighbour;
  if (!neighbour.running()) GTEST_SKIP() << "this thread cannot be kept to one processor";
  // The neighbour runs through the give-way; the caller's glance after it
  // finds what was awaited, so the look is not asked to go on.
  Look look(10s);
  EXPECT_TRUE(look.again());
  EXPECT_TRUE(looks_on());
}

}  // namespace
}  // namespace kelvane::task
