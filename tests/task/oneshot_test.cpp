/*
 * Checks a channel that carries one value from a sender to a receiver, and the ways a receive can
 * end: with a value, closed, cancelled or timed out. Each test makes its own pair, so no state
 * passes between them. Only the test of the blocked receive uses a second thread; the others run
 * every step in order on one.
 */
#include "task/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "task/task.hpp"

namespace kelvane::task {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversOneValueOnce) {
  auto [tx, rx] = oneshot<std::unique_ptr<std::string>>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_TRUE(tx.send(std::make_unique<std::string>("answer")));
  // The refused value must not replace the first, which is still unread here.
  EXPECT_FALSE(tx.send(std::make_unique<std::string>("again")));
  auto r = rx.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, "answer");
  // The sender is still alive, so Closed comes from the value having been taken.
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Oneshot, BlockedRecvWakesForEachWayOfEnding) {
  struct Case {
    const char* name;
    RecvStatus expected;
  };
  const Case cases[] = {
      {"value", RecvStatus::Value},
      {"sender dropped", RecvStatus::Closed},
      {"cancelled", RecvStatus::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sender stays here, so that only the case's own action ends the wait.
    auto [sender, rx] = oneshot<int>();
    OneshotSender<int>& tx = sender;
    std::stop_source stop;
    const std::string name = c.name;
    auto actor = spawn([&tx, &stop, name] {
      std::this_thread::sleep_for(20ms);
      if (name == "value") (void)tx.send(5);
      // Assigning an empty sender over tx gives up the old one's end of the channel while the
      // variable lives on.
      if (name == "sender dropped") tx = OneshotSender<int>();
      if (name == "cancelled") stop.request_stop();
    });
    const auto start = Clock::now();
    // The 10s deadline is only a net: a missed wake-up shows as TimedOut instead of hanging the
    // test.
    const auto r = rx.recv(stop.get_token(), Deadline::after(10s));
    EXPECT_EQ(r.status, c.expected);
    if (c.expected == RecvStatus::Value) {
      EXPECT_EQ(*r, 5);
    }
    EXPECT_LT(Clock::now() - start, 5s);
    actor.join();
  }
}

TEST(Oneshot, DeadlineEndsTheWait) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.recv({}, Deadline::after(20ms)).status, RecvStatus::TimedOut);
  // A timeout leaves the channel open, so a later send still succeeds.
  EXPECT_TRUE(tx.send(1));
  // This deadline has already passed, yet a value that is waiting is handed over before the
  // deadline counts.
  EXPECT_EQ(*rx.recv({}, Deadline::after(-1s)), 1);
}

TEST(Oneshot, SenderLearnsTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, AValueAlreadySentWinsOverAStop) {
  auto [tx, rx] = oneshot<int>();
  (void)tx.send(3);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(*rx.recv(stop.get_token()), 3);
}

}  // namespace
}  // namespace kelvane::task
