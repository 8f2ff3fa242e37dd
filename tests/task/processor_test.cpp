#include "task/processor.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "process/process.hpp"
#include "task/blocking_pool.hpp"
#include "task/task.hpp"

namespace kelvane::task::keep_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

cpu_set_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

bool same(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b); }

int only_processor(const cpu_set_t& set) {
  if (CPU_COUNT(&set) != 1) return -1;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &set)) return processor;
  }
  return -1;
}

// Runs `body` on a thread of its own, so that what it does to its
// processors stays there.
template <class F>
void on_a_thread(F body) {
  std::thread thread(body);
  thread.join();
}

#define SKIP_ON_ONE_PROCESSOR()                                                            \
  do {                                                                                     \
    const cpu_set_t all = processors();                                                    \
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "this process may run on one processor only"; \
  } while (false)

TEST(ProcessorKeep, KeepsTheThreadWhereItRunsAndGivesItsProcessorsBack) {
  SKIP_ON_ONE_PROCESSOR();
  on_a_thread([] {
    const cpu_set_t before = processors();
    {
      const KeptToProcessor keep;
      ASSERT_TRUE(keep.kept());
      const int kept = only_processor(processors());
      ASSERT_GE(kept, 0);
      EXPECT_EQ(kept_processor(), kept);
      EXPECT_TRUE(CPU_ISSET(kept, &before));
      {
        const KeptToProcessor again;  // not nested
        EXPECT_FALSE(again.kept());
      }
      EXPECT_EQ(only_processor(processors()), kept);
      {
        const ProcessorsRestored restored;
        EXPECT_TRUE(same(processors(), before));
      }
      const int kept_again = only_processor(processors());
      EXPECT_GE(kept_again, 0);
      EXPECT_EQ(kept_processor(), kept_again);
    }
    EXPECT_TRUE(same(processors(), before));
    EXPECT_EQ(kept_processor(), std::nullopt);
    {
      const ProcessorsRestored nothing_kept;  // does nothing
      EXPECT_TRUE(same(processors(), before));
    }
  });
}

TEST(ProcessorKeep, ANarrowerSetGivenByTheUserIsKeptWithinAndGivenBack) {
  SKIP_ON_ONE_PROCESSOR();
  on_a_thread([] {
    // As `taskset -c a,b` would: the keep stays within it.
    const cpu_set_t all = processors();
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int processor = CPU_SETSIZE - 1; processor >= 0 && taken < 2; --processor) {
      if (CPU_ISSET(processor, &all)) {
        CPU_SET(processor, &two);
        ++taken;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    {
      const KeptToProcessor keep;
      ASSERT_TRUE(keep.kept());
      EXPECT_TRUE(CPU_ISSET(only_processor(processors()), &two));
    }
    EXPECT_TRUE(same(processors(), two));

    // On one processor there is nothing to keep.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
      if (CPU_ISSET(processor, &two)) {
        CPU_SET(processor, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const KeptToProcessor keep;
    EXPECT_FALSE(keep.kept());
    EXPECT_EQ(kept_processor(), std::nullopt);
  });
}

// The processors a child process may run on, as its own status file says.
std::string child_processors() {
  const process::Result r =
      process::run({.program = "/bin/sh", .args = {"-c", "grep '^Cpus_allowed_list' /proc/self/status"}});
  EXPECT_EQ(r.exit_code, 0) << r.err.bytes;
  return r.out.bytes;
}

TEST(ProcessorKeep, WhatAKeptThreadStartsIsNotKept) {
  SKIP_ON_ONE_PROCESSOR();
  const std::string machine = child_processors();
  ASSERT_FALSE(machine.empty());
  on_a_thread([&] {
    const cpu_set_t before = processors();
    const KeptToProcessor keep;
    ASSERT_TRUE(keep.kept());
    // A task.
    auto task = spawn([before] { return same(processors(), before) && !kept_processor(); });
    EXPECT_TRUE(task.join());
    // A child process, which would otherwise run a whole build on one
    // processor.
    EXPECT_EQ(child_processors(), machine);
    // And the thread is still kept afterwards.
    EXPECT_GE(only_processor(processors()), 0);
  });
}

struct Seen {
  int processor = -1;  // the one processor the task may run on, or -1
  std::optional<int> kept;
  bool its_task_has_all = false;
};

Seen seen_by_a_pool_task(BlockingPool& pool, const cpu_set_t& all) {
  auto task = pool.spawn([all] {
    Seen seen{only_processor(processors()), kept_processor()};
    auto started = spawn([all] { return same(processors(), all); });
    seen.its_task_has_all = started.join();
    return seen;
  });
  auto done = task.wait({}, Deadline::after(kPatience));
  EXPECT_EQ(done.status, RecvStatus::Value);
  return done->take();
}

void wait_until_idle(const BlockingPool& pool, std::size_t idle) {
  for (const auto until = std::chrono::steady_clock::now() + kPatience;
       pool.idle_thread_count() < idle && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(pool.idle_thread_count(), idle);
}

TEST(ProcessorKeep, AKeptThreadsPoolTaskRunsOnItsProcessorAndThePoolThreadGoesBackAfter) {
  SKIP_ON_ONE_PROCESSOR();
  const cpu_set_t all = processors();
  BlockingPool pool;
  // A pool thread started by a thread that is not kept, now idle.
  const Seen plain = seen_by_a_pool_task(pool, all);
  EXPECT_EQ(plain.processor, -1);
  EXPECT_EQ(plain.kept, std::nullopt);
  EXPECT_TRUE(plain.its_task_has_all);
  wait_until_idle(pool, 1);

  on_a_thread([&] {
    const KeptToProcessor keep;
    ASSERT_TRUE(keep.kept());
    const int here = only_processor(processors());
    // The idle thread is brought here for the task; what the task starts
    // has the whole machine.
    const Seen brought = seen_by_a_pool_task(pool, all);
    EXPECT_EQ(brought.processor, here);
    EXPECT_EQ(brought.kept, here);
    EXPECT_TRUE(brought.its_task_has_all);
    EXPECT_EQ(pool.thread_count(), 1u);
    wait_until_idle(pool, 1);
  });

  // The next task of a thread that is not kept has the whole machine again.
  const Seen after = seen_by_a_pool_task(pool, all);
  EXPECT_EQ(after.processor, -1);
  EXPECT_EQ(after.kept, std::nullopt);
}

TEST(ProcessorKeep, APoolThreadStartedForAKeptThreadsTaskRunsItThereAndNextServesAnyone) {
  SKIP_ON_ONE_PROCESSOR();
  const cpu_set_t all = processors();
  BlockingPool pool;
  on_a_thread([&] {
    const KeptToProcessor keep;
    ASSERT_TRUE(keep.kept());
    const int here = only_processor(processors());
    const Seen first = seen_by_a_pool_task(pool, all);  // no thread yet: one is started
    EXPECT_EQ(first.processor, here);
    EXPECT_EQ(first.kept, here);
    EXPECT_TRUE(first.its_task_has_all);
  });
  wait_until_idle(pool, 1);
  const Seen after = seen_by_a_pool_task(pool, all);
  EXPECT_EQ(after.processor, -1);
  EXPECT_EQ(after.kept, std::nullopt);
  EXPECT_TRUE(after.its_task_has_all);
}

}  // namespace
}  // namespace kelvane::task::keep_test
