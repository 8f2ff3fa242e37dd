/*
 * Checks a channel of senders and one receiver from both sides: values go in through send and come
 * out through recv or try_recv, each result carrying a status that tells a value from an empty,
 * closed, timed-out or cancelled wait. The channel closes when its last sender goes or when either
 * side closes it, and what was queued before can still be drained. Blocking cases run the other
 * side on a spawned thread that is joined before the test's locals go, since several of those
 * threads hold references to them.
 */
#include "task/channel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "task/task.hpp"
#include "time/saturating.hpp"

namespace kelvane::task {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInSendOrderThenClosesWhenSendersAreGone) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  {
    // A copy feeds the same queue, and its end at the brace does not close the channel because tx
    // is still there.
    Sender<std::string> copy = tx;
    EXPECT_TRUE(copy.send("c"));
  }
  tx = Sender<std::string>();  // the last sender goes

  std::vector<std::string> got;
  while (auto r = rx.recv()) got.push_back(*r);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, ManyProducersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    }));
  }
  // Each producer holds its own copy, so this one must go too: otherwise the loop below would sit
  // out its 10 s deadline after the last value instead of ending on Closed.
  tx = Sender<std::pair<int, int>>();

  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto r = rx.recv({}, Deadline::after(10s))) {
    // next[p] is the number expected from producer p. Producers may interleave freely, so 0/0,
    // 2/0, 0/1 passes, while 0/1 before 0/0 fails.
    ASSERT_EQ(r->second, next[r->first]) << "values of one producer arrive in order";
    ++next[r->first];
    ++total;
  }
  EXPECT_EQ(total, kProducers * kEach);
  for (auto& p : producers) p.join();
}

// Ends a wait on `tx`'s channel after a moment in one `way`: a value, the
// last sender dropped, the sender closing, or a stop. The sender stays with
// the caller, so that only this action ends the wait.
JoinHandle<void> end_the_wait(Sender<int>& tx, std::stop_source& stop, std::string way) {
  // tx and stop are held by reference, so the caller must join the returned handle before either
  // goes out of scope.
  return spawn([&tx, &stop, way = std::move(way)] {
    std::this_thread::sleep_for(20ms);
    if (way == "value") (void)tx.send(1);
    if (way == "last sender dropped") tx = Sender<int>();
    if (way == "sender closes") tx.close();
    if (way == "cancelled") stop.request_stop();
  });
}

TEST(Channel, BlockedRecvWakesForEachWayOfEnding) {
  struct Case {
    const char* name;
    RecvStatus expected;
  };
  const Case cases[] = {
      {"value", RecvStatus::Value},
      {"last sender dropped", RecvStatus::Closed},
      {"sender closes", RecvStatus::Closed},
      {"cancelled", RecvStatus::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>();
    std::stop_source stop;
    auto actor = end_the_wait(tx, stop, c.name);
    const auto start = Clock::now();
    const auto r = rx.recv(stop.get_token(), Deadline::after(10s));
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.value.has_value(), c.expected == RecvStatus::Value);
    // Half the recv deadline: an end within 5 s came from the action, not from the 10 s running
    // out.
    EXPECT_LT(Clock::now() - start, 5s);
    actor.join();
  }
}

TEST(Channel, DeadlinesEndTheWait) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv({}, Deadline::after(20ms)).status, RecvStatus::TimedOut);
  // A deadline already past gives TimedOut on an empty queue instead of blocking.
  EXPECT_EQ(rx.recv({}, Deadline::after(-1s)).status, RecvStatus::TimedOut);

  // A saturated deadline is far away, not already past: only the stop ends it.
  std::stop_source stop;
  auto stopper = spawn([&stop] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(rx.recv(stop.get_token(), Deadline::after(time::saturating_seconds(UINT64_MAX))).status,
            RecvStatus::Cancelled);
  stopper.join();
}

TEST(Channel, QueuedValuesComeBeforeCloseAndStop) {
  auto [tx, rx] = channel<int>();
  (void)tx.send(1);
  (void)tx.send(2);
  rx.close();
  EXPECT_FALSE(tx.send(3));
  EXPECT_TRUE(tx.is_closed());

  std::stop_source stop;
  stop.request_stop();
  // The stop is already requested, yet the queued 1 is handed out first. Once the queue is empty,
  // Closed also wins over Cancelled.
  EXPECT_EQ(*rx.recv(stop.get_token()), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.recv(stop.get_token()).status, RecvStatus::Closed);
}

TEST(Channel, AGatheringIsNotEndedBySendsButByTheChannelsEndAndByAStop) {
  // Sends during a gathering wake nobody: it lasts to its deadline, and
  // what was sent meanwhile is all there, in order.
  {
    auto [tx, rx] = channel<int>();
    // The thread gets a copy while tx stays here, so its finishing after about 15 ms does not drop
    // the last sender and end the gathering early.
    auto sender = spawn([tx = tx] {
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(5ms);
        (void)tx.send(i);
      }
    });
    const auto start = Clock::now();
    EXPECT_TRUE(rx.gather_until(Deadline::after(150ms)));
    EXPECT_GE(Clock::now() - start, 150ms);
    sender.join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*rx.try_recv(), i);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    // Once it is over, a send wakes a waiting receiver again.
    auto late = spawn([tx = tx] {
      std::this_thread::sleep_for(20ms);
      (void)tx.send(7);
    });
    EXPECT_EQ(*rx.recv({}, Deadline::after(10s)), 7);
    late.join();
  }
  struct Case {
    const char* name;
    bool expected;
  };
  for (const Case c :
       {Case{"last sender dropped", true}, Case{"sender closes", true}, Case{"cancelled", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>();
    std::stop_source stop;
    auto actor = end_the_wait(tx, stop, c.name);
    const auto start = Clock::now();
    EXPECT_EQ(rx.gather_until(Deadline::after(10s), stop.get_token()), c.expected);
    // For the two closing cases the result is true, just as at a deadline, so only the elapsed
    // time shows that the close ended the gathering.
    EXPECT_LT(Clock::now() - start, 5s);
    actor.join();
  }
}

TEST(Channel, TryRecvNeverBlocks) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  (void)tx.send(std::make_unique<int>(9));
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 9);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
  // Default-made ends refuse a value or report Closed at once, even with no deadline given.
  EXPECT_FALSE(Sender<int>().send(1));
  EXPECT_EQ(Receiver<int>().recv().status, RecvStatus::Closed);
}

TEST(Channel, TheArrivalHookRunsWhenASendFindsTheQueueEmpty) {
  auto [tx, rx] = channel<int>();
  int calls = 0;
  rx.set_arrival_hook([&calls] { ++calls; });
  EXPECT_TRUE(tx.send(1));
  // The plain int can be read right here because the hook has run on the sending thread by the
  // time send returns.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(tx.send(2));  // the queue still holds 1: the receiver knows
  EXPECT_EQ(calls, 1);
  while (rx.try_recv()) {
  }
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(calls, 2);
  (void)rx.try_recv();

  rx.set_arrival_hook({});
  EXPECT_TRUE(tx.send(4));
  EXPECT_EQ(calls, 2) << "a removed hook is not called";
  (void)rx.try_recv();

  rx.set_arrival_hook([&calls] { ++calls; });
  rx.close();
  EXPECT_FALSE(tx.send(5));
  EXPECT_EQ(calls, 2) << "a refused value does not arrive";
}

// A receiver that only ever drains without waiting, each time its hook has
// fired (as a terminal loop does through its self-pipe), sees every value
// of many producers: no arrival goes unannounced.
TEST(Channel, AReceiverDrainingOnEachArrivalHookMissesNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = channel<int>();
  std::mutex mutex;
  std::condition_variable cv;
  bool announced = false;
  // Runs on whichever producer's thread found the queue empty, hence the lock around the flag.
  rx.set_arrival_hook([&] {
    std::lock_guard lock(mutex);
    announced = true;
    cv.notify_one();
  });
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn([tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(i));
    }));
  }

  int received = 0;
  while (received < kProducers * kEach) {
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return announced; }))
          << "no announcement with " << received << " values received";
      // Must be cleared before the drain. Cleared after it, an arrival between the last empty
      // try_recv and the clearing would lose its announcement, and later sends would find the
      // queue non-empty and stay silent.
      announced = false;
    }
    while (rx.try_recv()) ++received;
  }
  EXPECT_EQ(received, kProducers * kEach);
  for (auto& p : producers) p.join();
  // The hook refers to announced, mutex and cv, which are destroyed before the channel's ends
  // because they are declared after them.
  rx.set_arrival_hook({});
}

}  // namespace
}  // namespace kelvane::task
