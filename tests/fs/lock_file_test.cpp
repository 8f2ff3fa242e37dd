#include "fs/lock_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "support/files.hpp"
#include "support/lock_holders.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::fs {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::HeldLockFile;
using kelvane::testing::LockHoldingChild;
using kelvane::testing::make_non_regular;
using kelvane::testing::NonRegular;
using kelvane::testing::read_text;
using kelvane::testing::TempDir;
using kelvane::testing::write_text;
using Outcome = LockAttempt::Outcome;

constexpr LockRetry kQuick{.attempts = 3, .pause = std::chrono::milliseconds(1)};

std::string own_pid_line() { return std::to_string(::getpid()) + "\n"; }

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

std::size_t entries_in(const stdfs::path& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

TEST(LockPid, ParsesTrimmedDecimalWithOptionalPlus) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"4242\n", 4242},
      {"  123\n", 123},
      {"+77", 77},
      {"\u00a0 9\u2003\r\n", 9},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_lock_pid(c.text), c.pid);
  }
}

bool flocked_by_someone(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST(LockFile, HoldsThePidAndTheFlockUntilTheGuardIsGone) {
  TempDir dir;
  const auto lock = dir.path() / ".write.lock";
  {
    auto guard = acquire_lock_file(lock, kQuick);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(read_text(lock), own_pid_line());
    EXPECT_TRUE(flocked_by_someone(lock));
    EXPECT_EQ(entries_in(dir.path()), 1u) << "the private pid file is gone";

    LockFileGuard moved = std::move(*guard);
    guard.reset();
    EXPECT_TRUE(stdfs::exists(lock)) << "a moved-from guard releases nothing";
    EXPECT_TRUE(flocked_by_someone(lock));
    EXPECT_EQ(moved.path(), lock);
  }
  EXPECT_FALSE(stdfs::exists(lock));
}

// A lock published from one this process holds is that very file, under a
// second name: it reads as ours and is held from the first moment, and
// letting it go deletes only its own name, the held lock staying held.
TEST(LockFile, ALockPublishedFromAHeldOneIsThatFileAndGoesAlone) {
  TempDir dir;
  const auto mark = dir.path() / ".session.lock";
  const auto lock = dir.path() / ".write.lock";
  const auto held = acquire_lock_file(mark, kQuick);
  ASSERT_TRUE(held.has_value());
  {
    const auto linked = acquire_lock_file(lock, kQuick, {}, held->fd());
    ASSERT_TRUE(linked.has_value());
    struct stat at_mark {};
    struct stat at_lock {};
    ASSERT_EQ(::stat(mark.c_str(), &at_mark), 0);
    ASSERT_EQ(::stat(lock.c_str(), &at_lock), 0);
    EXPECT_EQ(at_lock.st_ino, at_mark.st_ino);
    EXPECT_EQ(read_text(lock), own_pid_line());
    EXPECT_EQ(entries_in(dir.path()), 2u);  // no private file left beside it
    const LockAttempt other = try_lock_file_once(lock);
    EXPECT_EQ(other.outcome, Outcome::Busy);
    EXPECT_EQ(other.holder, static_cast<std::uint32_t>(::getpid()));
    // Another handle that holds the same mark still waits for this one.
    EXPECT_EQ(try_lock_file_once(lock, held->fd()).outcome, Outcome::Busy);
  }
  EXPECT_FALSE(stdfs::exists(lock));
  EXPECT_EQ(read_text(mark), own_pid_line());
  EXPECT_TRUE(flocked_by_someone(mark));
}

// A held lock whose file is gone (deleted by hand) cannot be linked: a new
// file is published instead, as without it.
TEST(LockFile, ALockFromAHeldOneWhoseFileIsGoneIsANewFile) {
  TempDir dir;
  const auto mark = dir.path() / ".session.lock";
  const auto lock = dir.path() / ".write.lock";
  const auto held = acquire_lock_file(mark, kQuick);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(::unlink(mark.c_str()), 0);
  {
    const auto guard = acquire_lock_file(lock, kQuick, {}, held->fd());
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(read_text(lock), own_pid_line());
    EXPECT_TRUE(flocked_by_someone(lock));
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
  EXPECT_FALSE(stdfs::exists(lock));
}

// A child started with fork and exec while a lock is held holds nothing of
// it: the shell lists its open files, and the lock file is not among them.
TEST(LockFile, ChildrenNeverInheritTheLock) {
  TempDir dir;
  const auto lock = dir.path() / ".write.lock";
  const auto guard = acquire_lock_file(lock, kQuick);
  ASSERT_TRUE(guard.has_value());
  FILE* listing = ::popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 0", "r");
  ASSERT_NE(listing, nullptr);
  std::string open_files;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, listing)) > 0;) open_files.append(buf, n);
  ASSERT_EQ(::pclose(listing), 0);
  EXPECT_NE(open_files.find("pipe:"), std::string::npos) << open_files;  // the listing works
  EXPECT_EQ(open_files.find(lock.string()), std::string::npos) << open_files;
}

// Whatever a lock file says, it is held only while somebody flocks it.
TEST(LockFile, AHeldLockIsWaitedOutAndNeverDeleted) {
  TempDir dir;
  const auto lock = dir.path() / ".write.lock";
  struct Case {
    const char* what;
    std::string contents;
    std::optional<std::uint32_t> holder;
  };
  const std::uint32_t dead = dead_pid();
  const Case cases[] = {
      {"own pid", own_pid_line(), static_cast<std::uint32_t>(::getpid())},
      {"a pid that no process has", std::to_string(dead) + "\n", dead},
      {"empty", "", std::nullopt},
      {"letters", "abc\n", std::nullopt},
      {"negative", "-" + std::to_string(dead) + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HeldLockFile holder(lock, c.contents);
    const LockAttempt once = try_lock_file_once(lock);
    EXPECT_EQ(once.outcome, Outcome::Busy);
    EXPECT_EQ(once.holder, c.holder);
    EXPECT_FALSE(once.guard.has_value());
    EXPECT_FALSE(acquire_lock_file(lock, kQuick).has_value());
    EXPECT_EQ(read_text(lock), c.contents);
  }
}

// A lock file that nobody flocks was left behind, whatever pid it names: a
// live process that is not its holder (this one, its parent, init) or
// nothing readable at all.
TEST(LockFile, ALockNobodyHoldsIsBrokenWhateverItSays) {
  TempDir dir;
  const auto lock = dir.path() / ".write.lock";
  const std::string cases[] = {
      own_pid_line(), std::to_string(::getppid()) + "\n", "1\n", "", "abc\n", "-5\n",
  };
  for (const auto& contents : cases) {
    SCOPED_TRACE(contents);
    write_text(lock, contents);
    EXPECT_EQ(try_lock_file_once(lock).outcome, Outcome::BrokeStale);
    write_text(lock, contents);
    auto guard = acquire_lock_file(lock, {.attempts = 2, .pause = std::chrono::hours(1)});
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(read_text(lock), own_pid_line());
  }
}

// A holder killed and not yet reaped is a zombie: its pid still answers
// kill(pid, 0), but the kernel let go of its flock when it died.
TEST(LockFile, AKilledHolderLeftUnreapedHoldsNothing) {
  TempDir dir;
  const auto lock = dir.path() / ".write.lock";
  LockHoldingChild child(lock);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const LockAttempt busy = try_lock_file_once(lock);
  EXPECT_EQ(busy.outcome, Outcome::Busy);
  EXPECT_EQ(busy.holder, pid);

  child.kill_and_leave_unreaped();
  ASSERT_EQ(::kill(child.pid(), 0), 0) << "the zombie is still there";
  EXPECT_EQ(read_text(lock), std::to_string(pid) + "\n");
  auto guard = acquire_lock_file(lock, {.attempts = 2, .pause = std::chrono::hours(1)});
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(read_text(lock), own_pid_line());
}

TEST(LockFile, MissingDirectoryGivesUp) {
  TempDir dir;
  EXPECT_FALSE(acquire_lock_file(dir.path() / "nope" / ".write.lock", kQuick).has_value());
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

// A FIFO, a link or a directory at the lock path is refused at the first
// try and left alone: nothing is opened in a way that waits (a FIFO's open
// for reading would wait for a writer for good), and nothing is retried
// (with a pause of an hour, a retry would hang the test).
TEST(LockFile, WhatIsNotARegularFileIsRefusedAtOnce) {
  for (const NonRegular kind : kelvane::testing::all_non_regular()) {
    SCOPED_TRACE(kelvane::testing::name_of(kind));
    TempDir dir;
    const auto lock = dir.path() / ".write.lock";
    make_non_regular(lock, kind);
    const LockAttempt attempt = try_lock_file_once(lock);
    EXPECT_EQ(attempt.outcome, Outcome::NotRegular);
    EXPECT_FALSE(attempt.guard.has_value());
    try {
      (void)acquire_lock_file(lock, {.attempts = 50, .pause = std::chrono::hours(1)});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full_text(), "not a regular file");
    }
    EXPECT_EQ(lock_file_holder(lock), std::nullopt);
    EXPECT_TRUE(stdfs::is_symlink(lock) || stdfs::exists(lock)) << "left where it is";
  }
}

TEST(LockFile, TheHolderIsReadFromARegularLockFileOnly) {
  TempDir dir;
  const auto lock = dir.path() / ".write.lock";
  EXPECT_EQ(lock_file_holder(lock), std::nullopt);
  write_text(lock, "+77\n");
  EXPECT_EQ(lock_file_holder(lock), 77u);
}

// A held lock is waited for between tries; a stop request ends the wait.
// (With the pause of an hour, ignoring it would hang the test.)
TEST(LockFile, StopEndsTheWaitForAHeldLock) {
  TempDir dir;
  const auto lock = dir.path() / "x.lock";
  const HeldLockFile holder(lock, own_pid_line());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(acquire_lock_file(lock, {.attempts = 2, .pause = std::chrono::hours(1)}, stop.get_token()));
  stopper.join();
  EXPECT_EQ(read_text(lock), own_pid_line());
}

TEST(LockFile, StaleLockIsBrokenAndTakenAtOnce) {
  TempDir dir;
  const auto lock = dir.path() / ".write.lock";
  const std::uint32_t dead = dead_pid();
  for (const std::string& contents : {"  " + std::to_string(dead) + "\n", "+" + std::to_string(dead)}) {
    SCOPED_TRACE(contents);
    write_text(lock, contents);
    auto guard = acquire_lock_file(lock, {.attempts = 2, .pause = std::chrono::hours(1)});
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(read_text(lock), own_pid_line());
  }
}

TEST(LockFile, StaleLockFoundOnTheLastAttemptIsDeletedButNotTaken) {
  TempDir dir;
  const auto lock = dir.path() / ".write.lock";
  write_text(lock, std::to_string(dead_pid()) + "\n");
  EXPECT_FALSE(acquire_lock_file(lock, {.attempts = 1}).has_value());
  EXPECT_FALSE(stdfs::exists(lock));
}

// Many takers who all saw the same dead holder: exactly one may break the
// lock and take it; the others must find the fresh lock held.
TEST(LockFile, StaleLockIsBrokenByOneTakerOnly) {
  TempDir dir;
  const auto lock = dir.path() / ".write.lock";
  const std::uint32_t dead = dead_pid();
  constexpr int kThreads = 8;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    write_text(lock, std::to_string(dead) + "\n");
    std::vector<std::optional<LockFileGuard>> guards(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        LockAttempt a = try_lock_file_once(lock);
        if (a.outcome == Outcome::BrokeStale || a.outcome == Outcome::Vanished) a = try_lock_file_once(lock);
        if (a.outcome == Outcome::Acquired) guards[i] = std::move(a.guard);
      });
    }
    for (auto& t : threads) t.join();
    const auto holders =
        std::count_if(guards.begin(), guards.end(), [](const auto& g) { return g.has_value(); });
    EXPECT_EQ(holders, 1);
    EXPECT_EQ(read_text(lock), own_pid_line());
  }
}

// Threads of this process and a forked child contend for one lock; a counter
// in shared memory checks that no two are ever inside at once.
TEST(LockFile, ConcurrentTakersExcludeEachOther) {
  TempDir dir;
  const auto lock = dir.path() / ".write.lock";
  struct Shared {
    std::atomic<int> inside;
    std::atomic<int> overlaps;
    std::atomic<int> entries;
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};
  constexpr int kRounds = 40;
  const LockRetry patient{.attempts = 100000, .pause = std::chrono::milliseconds(1)};
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = acquire_lock_file(lock, patient);
      if (!guard) {
        shared->overlaps.fetch_add(1000);
        return;
      }
      if (shared->inside.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
      shared->entries.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      shared->inside.fetch_sub(1);
    }
  };

  // Fork before any thread starts so the child is single-threaded.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work();
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(shared->overlaps.load(), 0);
  EXPECT_EQ(shared->entries.load(), 5 * kRounds);
  EXPECT_FALSE(stdfs::exists(lock));
  ::munmap(mem, sizeof(Shared));
}

}  // namespace
}  // namespace kelvane::fs
