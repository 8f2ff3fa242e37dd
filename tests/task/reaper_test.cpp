#include "task/reaper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>

namespace kelvane::task {
namespace {

TEST(Reaper, AdoptedTaskRunsOnUnstoppedAndIsStoppedWhenTheReaperGoes) {
  std::atomic<bool> go{false};
  std::atomic<bool> saw_stop{false};
  std::stop_token token;
  {
    Reaper<void> reaper;
    JoinHandle<void> handle = spawn([&](std::stop_token stop) {
      while (!go && !stop.stop_requested()) std::this_thread::yield();
      saw_stop = stop.stop_requested();
    });
    token = handle.stop_token();
    reaper.adopt(std::move(handle));
    EXPECT_FALSE(token.stop_requested());
    EXPECT_EQ(reaper.held(), 1u);
  }
  // The reaper's end stopped the task that had not finished, and waited.
  EXPECT_TRUE(saw_stop);
}

TEST(Reaper, FinishedTasksAreDroppedAtTheNextHandOver) {
  // Declared before the reaper: the task may read it until the reaper's end
  // has joined it.
  std::atomic<bool> go{false};
  Reaper<void> reaper;
  JoinHandle<void> done = spawn([] {});
  (void)done.wait_finished(std::stop_token{});
  reaper.adopt(std::move(done));

  reaper.adopt(spawn([&](std::stop_token stop) {
    while (!go && !stop.stop_requested()) std::this_thread::yield();
  }));
  EXPECT_EQ(reaper.held(), 1u);
  go = true;
}

}  // namespace
}  // namespace kelvane::task
