#include "task/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "error/panic.hpp"
#include "task/look.hpp"

namespace kelvane::task {
namespace {

using namespace std::chrono_literals;

// Bounds every wait of these tests, so that a fault fails instead of hanging.
constexpr auto kPatience = 10s;

// A gate that tasks wait at until the test opens it.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> is_open = opened.get_future().share();

  void open() { opened.set_value(); }
  // For a task: waits for the gate (or gives up after kPatience).
  auto waiter() const {
    return [f = is_open] { (void)f.wait_for(kPatience); };
  }
};

template <class T>
T finished_value(BlockingTask<T>& task) {
  auto done = task.wait({}, Deadline::after(kPatience));
  EXPECT_EQ(done.status, RecvStatus::Value);
  return done->take();
}

TEST(BlockingPool, ValuesAndExceptionsReachTheWaiter) {
  BlockingPool pool;
  auto answer = pool.spawn([] { return std::string("42"); });
  EXPECT_EQ(finished_value(answer), "42");
  EXPECT_EQ(answer.try_wait().status, RecvStatus::Closed);  // taken already

  auto looked_for = pool.spawn([] { return 7; });
  auto seen = looked_for.try_wait();
  for (const auto until = Clock::now() + kPatience; seen.status == RecvStatus::Empty && Clock::now() < until;
       seen = looked_for.try_wait()) {
    std::this_thread::yield();
  }
  ASSERT_EQ(seen.status, RecvStatus::Value);
  EXPECT_EQ(seen->take(), 7);

  std::atomic<bool> ran{false};
  auto nothing = pool.spawn([&ran] { ran = true; });
  finished_value(nothing);
  EXPECT_TRUE(ran);

  auto failing = pool.spawn([]() -> int { throw Error("read /x").context("read_file"); });
  auto failed = failing.wait({}, Deadline::after(kPatience));
  ASSERT_EQ(failed.status, RecvStatus::Value);
  EXPECT_TRUE(failed->failed());
  try {
    failed->take();
    ADD_FAILURE() << "expected the task's error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full_text(), "read_file: read /x");
  }

  auto panicking = pool.spawn([]() -> int { panic("broken invariant"); });
  auto panicked = panicking.wait({}, Deadline::after(kPatience));
  ASSERT_EQ(panicked.status, RecvStatus::Value);
  EXPECT_THROW(panicked->take(), Panic);
}

// Tasks one after another reuse the threads that sleep between them, tasks
// at once run side by side, and the pool's end does not wait for its idle
// threads' keep-alive.
TEST(BlockingPool, TasksInTurnAndAtOnceRunAndThePoolLeavesWithItsIdleThreads) {
  BlockingPool::Options options;
  options.keep_alive = std::chrono::hours(1);
  auto pool = std::make_unique<BlockingPool>(options);
  for (int i = 0; i < 20; ++i) {
    auto task = pool->spawn([i] { return i; });
    EXPECT_EQ(finished_value(task), i);
  }
  std::vector<BlockingTask<int>> together;
  for (int i = 0; i < 4; ++i) together.push_back(pool->spawn([i] { return i * 10; }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(finished_value(together[i]), i * 10);

  auto joined = std::async(std::launch::async, [&pool] { pool.reset(); });
  EXPECT_EQ(joined.wait_for(kPatience), std::future_status::ready);
}

// A caller that stops waiting leaves the task running; what it does still
// happens, and its value is dropped.
TEST(BlockingPool, ATaskOutlivesAWaitThatGaveUp) {
  BlockingPool pool;
  Gate gate;
  auto effect = std::make_shared<std::promise<std::string>>();
  auto effect_seen = effect->get_future();
  {
    auto task = pool.spawn([wait = gate.waiter(), effect] {
      wait();
      effect->set_value("written");
      return 1;
    });
    EXPECT_EQ(task.wait({}, Deadline::after(20ms)).status, RecvStatus::TimedOut);
    EXPECT_EQ(task.try_wait().status, RecvStatus::Empty);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(task.wait(stop.get_token(), Deadline::never()).status, RecvStatus::Cancelled);
  }  // the waiting side is gone
  gate.open();
  ASSERT_EQ(effect_seen.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(effect_seen.get(), "written");
}

// Tasks stuck past their callers' deadlines must not hold up new ones.
TEST(BlockingPool, BlockedTasksDoNotStarveNewOnes) {
  BlockingPool pool;
  Gate gate;
  std::vector<BlockingTask<void>> stuck;
  for (int i = 0; i < 6; ++i) stuck.push_back(pool.spawn(gate.waiter()));
  auto fresh = pool.spawn([] { return 7; });
  EXPECT_EQ(finished_value(fresh), 7);
  gate.open();
  for (auto& task : stuck) finished_value(task);
}

TEST(BlockingPool, BeyondItsThreadsAPoolQueuesAndStillRunsTasksWhoseWaitersLeft) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 1});
  Gate gate;
  auto first = pool.spawn(gate.waiter());
  std::atomic<bool> second_ran{false};
  {
    auto second = pool.spawn([&second_ran] { second_ran = true; });
    EXPECT_EQ(second.wait({}, Deadline::after(20ms)).status, RecvStatus::TimedOut);
    EXPECT_FALSE(second_ran);
  }
  auto third = pool.spawn([] { return 3; });
  gate.open();
  EXPECT_EQ(finished_value(third), 3);  // in order, after the second
  EXPECT_TRUE(second_ran);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, ShuttingDownDropsQueuedTasksAndWaitsForRunningOnes) {
  auto pool = std::make_unique<BlockingPool>(BlockingPool::Options{.max_threads = 1});
  Gate gate;
  std::atomic<bool> running_finished{false};
  std::promise<void> started;
  auto running = pool->spawn([wait = gate.waiter(), &running_finished, &started] {
    started.set_value();
    wait();
    running_finished = true;
  });
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  auto queued = pool->spawn([] { return 1; });
  std::thread shut_down([&pool] { pool.reset(); });
  EXPECT_EQ(queued.wait({}, Deadline::after(kPatience)).status, RecvStatus::Closed);
  gate.open();
  shut_down.join();
  EXPECT_TRUE(running_finished);
}

TEST(BlockingPool, IdleThreadsEndAndThePoolStartsNewOnes) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 4, .keep_alive = 1ms});
  auto first = pool.spawn([] { return 1; });
  EXPECT_EQ(finished_value(first), 1);
  for (int i = 0; i < 1000 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  auto second = pool.spawn([] { return 2; });
  EXPECT_EQ(finished_value(second), 2);
}

// A task said to be coming finds a thread awake for it: the one the pool
// had, or a new one when it had none. Whenever the task comes (during the
// look, after it, or at once), it runs.
TEST(BlockingPool, ATaskSaidToBeComingRunsOnTheThreadMadeReadyForIt) {
  for (const auto delay : {0us, 100us, 2000us}) {
    SCOPED_TRACE(delay.count());
    BlockingPool pool(BlockingPool::Options{.max_threads = 4, .keep_alive = std::chrono::hours(1)});
    turn_looks_on();
    pool.expect_work();  // no thread yet: one starts
    EXPECT_EQ(pool.thread_count(), 1u);
    for (int i = 0; i < 50; ++i) {
      // As a reply's time apart: the thread that ran the last task is idle.
      std::this_thread::sleep_for(1ms);
      pool.expect_work();
      std::this_thread::sleep_for(delay);
      auto task = pool.spawn([i] { return i; });
      EXPECT_EQ(finished_value(task), i);
    }
  }
}

// Tasks that come together after one was said to be coming still run
// side by side: each of these waits until all of them have started.
TEST(BlockingPool, TasksThatComeTogetherAfterOneSaidToBeComingRunSideBySide) {
  // The race it guards against (an idle thread woken for the coming task
  // counted twice) is a matter of microseconds: the round is repeated.
  for (int round = 0; round < 40; ++round) {
    const bool first_thread = round % 4 == 0;
    SCOPED_TRACE(round);
    BlockingPool pool(BlockingPool::Options{.max_threads = 8, .keep_alive = std::chrono::hours(1)});
    if (!first_thread) {
      auto warm = pool.spawn([] { return 0; });
      finished_value(warm);
      std::this_thread::sleep_for(1ms);
    }
    turn_looks_on();
    pool.expect_work();
    constexpr int kTogether = 4;
    std::atomic<int> started{0};
    std::vector<BlockingTask<bool>> tasks;
    for (int i = 0; i < kTogether; ++i) {
      tasks.push_back(pool.spawn([&started] {
        started.fetch_add(1);
        const auto until = Clock::now() + 2s;
        while (started.load() < kTogether && Clock::now() < until) std::this_thread::sleep_for(100us);
        return started.load() == kTogether;
      }));
    }
    for (auto& task : tasks) EXPECT_TRUE(finished_value(task));
    if (HasFailure()) return;
  }
}

// Tasks said to be coming while others run, and a pool going away while a
// thread looks: every task runs, and the pool leaves at once.
TEST(BlockingPool, TasksSaidToBeComingAmongOthersAllRunAndThePoolLeavesWhileOneLooks) {
  turn_looks_on();
  auto pool = std::make_unique<BlockingPool>(BlockingPool::Options{.max_threads = 8});
  std::vector<BlockingTask<int>> tasks;
  for (int i = 0; i < 200; ++i) {
    if (i % 3 == 0) pool->expect_work();
    tasks.push_back(pool->spawn([i] {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 20));
      return i;
    }));
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(finished_value(tasks[i]), i);
  pool->expect_work();
  auto joined = std::async(std::launch::async, [&pool] { pool.reset(); });
  EXPECT_EQ(joined.wait_for(kPatience), std::future_status::ready);
}

TEST(BlockingPool, SpawnBlockingUsesTheProcessPool) {
  auto task = spawn_blocking([] { return std::string("pooled"); });
  EXPECT_EQ(finished_value(task), "pooled");
}

// The parent's pool has an idle thread when it forks; the child has no
// thread of it, and its tasks must still run.
TEST(BlockingPool, AForkedChildRunsTasksOnAPoolOfItsOwn) {
  auto warm = spawn_blocking([] { return 1; });
  ASSERT_EQ(finished_value(warm), 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto task = spawn_blocking([] { return 7; });
    auto done = task.wait({}, Deadline::after(kPatience));
    ::_exit(done.status == RecvStatus::Value && done->take() == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kelvane::task
