/*
 * Checks the life of a spawned task through its handle: how a result or exception comes back, how
 * a stop reaches the task, and what ends it when nobody joins. Most tasks here sit in
 * wait_for_stop(), which returns true only for a stop, so a true result proves that the request
 * arrived and not that ten seconds ran out. Flags that a task sets are read after its handle has
 * been joined, destroyed or replaced, which is what makes the reads well ordered.
 */
#include "task/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "error/error.hpp"
#include "task/channel.hpp"

namespace kelvane::task {
namespace {

using namespace std::chrono_literals;

// Blocks until the task's token is stopped (or ten seconds pass); true when
// stopped.
bool wait_for_stop(std::stop_token token) { return sleep_for(10s, std::move(token)); }

TEST(Spawn, JoinReturnsTheResult) {
  EXPECT_EQ(spawn([] { return 42; }).join(), 42);
  EXPECT_EQ(spawn([](std::stop_token) { return std::string("done"); }).join(), "done");
  // A move-only result shows that join() hands the value over without copying it.
  EXPECT_EQ(*spawn([] { return std::make_unique<int>(7); }).join(), 7);

  std::atomic<bool> ran{false};
  spawn([&ran] { ran = true; }).join();
  EXPECT_TRUE(ran);
}

TEST(Spawn, TheTasksExceptionReachesJoin) {
  // The return type is spelled out because a lambda that only throws would be deduced as void, and
  // this case covers a task with a result.
  auto failing = spawn([]() -> int { throw Error("connect 127.0.0.1").context("fetch models"); });
  try {
    (void)failing.join();
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // Context is put in front of the message it wraps, with a colon between them.
    EXPECT_EQ(e.full_text(), "fetch models: connect 127.0.0.1");
  }

  auto std_error = spawn([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(std_error.join(), std::runtime_error);

  // What is thrown need not derive from std::exception: a plain int keeps its type on the way to
  // join().
  auto odd = spawn([] { throw 5; });
  EXPECT_THROW(odd.join(), int);
}

TEST(Spawn, RequestStopReachesTheTask) {
  auto handle = spawn([](std::stop_token token) { return wait_for_stop(token); });
  // Nothing has asked the task to stop yet, so it is still inside its ten-second wait.
  EXPECT_FALSE(handle.is_finished());
  handle.request_stop();
  EXPECT_TRUE(handle.join());
}

TEST(Spawn, DestroyingTheHandleStopsAndJoins) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    // Leaving this scope without join() must stop the task and also wait for it; without the wait,
    // the flag could still be false at the check.
    auto handle = spawn([finished](std::stop_token token) {
      (void)wait_for_stop(token);
      *finished = true;
    });
  }
  EXPECT_TRUE(*finished);
}

TEST(Spawn, MoveAssignmentStopsTheTaskItReplaces) {
  auto first_stopped = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn([first_stopped](std::stop_token token) { *first_stopped = wait_for_stop(token); });
  // The assignment returns only after the first task has been stopped and joined, so its flag can
  // be read on the next line.
  handle = spawn([](std::stop_token) {});
  EXPECT_TRUE(*first_stopped);
  handle.join();
  EXPECT_FALSE(handle.joinable());
  // A handle can be joined once; after that it refers to no task, and another join() throws
  // instead of blocking.
  EXPECT_THROW(handle.join(), std::logic_error);
}

TEST(Spawn, AStoppedParentStopsItsChildren) {
  std::stop_source parent;
  auto child = spawn(parent.get_token(), [](std::stop_token token) { return wait_for_stop(token); });
  auto other = spawn(parent.get_token(), [](std::stop_token token) { return wait_for_stop(token); });
  parent.request_stop();
  EXPECT_TRUE(child.join());
  EXPECT_TRUE(other.join());

  // A child of an already stopped parent starts stopped.
  EXPECT_TRUE(spawn(parent.get_token(), [](std::stop_token token) { return token.stop_requested(); }).join());

  // Stopping a child leaves its parent alone.
  std::stop_source second;
  // The child has a stop state of its own that follows the parent's, so a stop travels down but
  // not up.
  auto lone = spawn(second.get_token(), [](std::stop_token token) { return wait_for_stop(token); });
  lone.request_stop();
  EXPECT_TRUE(lone.join());
  EXPECT_FALSE(second.stop_requested());
}

TEST(Spawn, WaitFinishedWaitsWithoutJoining) {
  auto handle = spawn([](std::stop_token token) { return wait_for_stop(token); });
  EXPECT_EQ(handle.wait_finished({}, Deadline::after(20ms)), WaitStatus::TimedOut);

  // This token belongs to the one who waits, not to the task: stopping it ends the wait and leaves
  // the task running.
  std::stop_source waiter;
  waiter.request_stop();
  EXPECT_EQ(handle.wait_finished(waiter.get_token()), WaitStatus::Cancelled);

  handle.request_stop();
  EXPECT_EQ(handle.wait_finished({}, Deadline::after(10s)), WaitStatus::Ready);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.joinable());
  EXPECT_TRUE(handle.join());
}

// What the function holds goes with it when it ends, before anyone joins:
// a sender it holds closes its channel for a receiver that waits on it.
TEST(Spawn, TheFunctionIsDestroyedWhenItEndsNotWhenJoined) {
  auto [tx, rx] = channel<int>();
  auto handle = spawn([tx = std::move(tx)] { tx.send(7); });
  auto first = rx.recv({}, Deadline::after(10s));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 7);
  // The sender lives in the task's function, so if that were kept until join(), this receive would
  // end as TimedOut after ten seconds.
  EXPECT_EQ(rx.recv({}, Deadline::after(10s)).status, RecvStatus::Closed);
  EXPECT_TRUE(handle.joinable());
  handle.join();
}

}  // namespace
}  // namespace kelvane::task
