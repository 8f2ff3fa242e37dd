/*
 * Takes HeldLock locks on one path from this process and from a forked child, and checks who gets
 * in. acquire gives a lock or throws; try_acquire gives an empty optional when another lock is in
 * the way, but throws as well when the path cannot serve as a lock file. A lock lasts until its
 * object is gone, remove_and_release is called or its process dies.
 */
#include "fs/held_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "error/error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::fs {
namespace {

using kelvane::testing::TempDir;
using Kind = HeldLock::Kind;

TEST(HeldLock, SharedLocksGoTogetherAndAnExclusiveOneStandsAlone) {
  const TempDir dir;
  const auto path = dir.path() / "a.lock";
  {
    const HeldLock first = HeldLock::acquire(path, Kind::Shared);
    EXPECT_TRUE(std::filesystem::exists(path));
    // The second shared lock is a temporary that ends with this statement, so the refusal on the
    // next line is due to first alone.
    EXPECT_TRUE(HeldLock::try_acquire(path, Kind::Shared).has_value());
    EXPECT_FALSE(HeldLock::try_acquire(path, Kind::Exclusive).has_value());
  }
  // first ended with the block above; were it still held, this would be refused.
  std::optional<HeldLock> exclusive = HeldLock::try_acquire(path, Kind::Exclusive);
  ASSERT_TRUE(exclusive.has_value());
  EXPECT_FALSE(HeldLock::try_acquire(path, Kind::Shared).has_value());
  EXPECT_FALSE(HeldLock::try_acquire(path, Kind::Exclusive).has_value());

  // Removed while held: the next taker gets a new file, free at once.
  exclusive->remove_and_release();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(HeldLock::try_acquire(path, Kind::Exclusive).has_value());
}

TEST(HeldLock, ALockOfAKilledProcessIsFreeAgain) {
  const TempDir dir;
  const auto path = dir.path() / "worker.lock";
  // The child sends one byte through this pipe once it has the lock. Without that signal the
  // parent could try the lock before the child has taken it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    try {
      const HeldLock held = HeldLock::acquire(path, Kind::Exclusive);
      [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
      ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end by now, so a child that dies without locking makes
  // this read return 0 at end of file and the assert fails instead of waiting for good.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(HeldLock::try_acquire(path, Kind::Exclusive).has_value());

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // SIGKILL left the child no chance to clean up, and waitpid has confirmed its end. The lock must
  // be free because the holder is gone, not because anyone released it.
  EXPECT_TRUE(HeldLock::try_acquire(path, Kind::Exclusive).has_value());
}

// A FIFO or a link where the lock file goes is refused at once (opening a
// FIFO could wait for good), naming the path; it is left where it is.
TEST(HeldLock, WhatIsNotARegularFileIsRefusedAtOnce) {
  for (const auto kind : kelvane::testing::all_non_regular()) {
    SCOPED_TRACE(kelvane::testing::name_of(kind));
    const TempDir dir;
    const auto path = dir.path() / "merge.lock";
    kelvane::testing::make_non_regular(path, kind);
    for (const Kind lock_kind : {Kind::Shared, Kind::Exclusive}) {
      // With an hour-glass of neither kind, both the waiting and the non-waiting call must fail
      // the same way, for each lock kind.
      for (const bool wait : {true, false}) {
        try {
          if (wait) {
            (void)HeldLock::acquire(path, lock_kind);
          } else {
            (void)HeldLock::try_acquire(path, lock_kind);
          }
          ADD_FAILURE() << "no error";
        } catch (const Error& e) {
          EXPECT_EQ(std::string(e.what()), "lock " + path.string());
          // For a directory only the outer text is fixed; its root cause may be worded
          // differently.
          if (kind != kelvane::testing::NonRegular::Directory) {
            EXPECT_EQ(e.root_cause(), "not a regular file");
          }
        }
      }
    }
    // exists() follows links and is false for a dangling one, so the link itself is asked about
    // first.
    EXPECT_TRUE(std::filesystem::is_symlink(path) || std::filesystem::exists(path));
  }
}

TEST(HeldLock, ALockThatCannotBeMadeIsAnError) {
  const TempDir dir;
  try {
    (void)HeldLock::acquire(dir.path() / "missing" / "x.lock", Kind::Exclusive);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "lock " + (dir.path() / "missing" / "x.lock").string());
  }
}

}  // namespace
}  // namespace kelvane::fs
