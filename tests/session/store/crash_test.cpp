// Sessions written by several processes at once, and by processes killed at
// any moment: no line is lost, interleaved or glued to another, every
// append that returned is on disk, and every session still loads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/store/consistency.hpp"
#include "session/store/event_log.hpp"
#include "session/store/session_store.hpp"
#include "store_fixture.hpp"
#include "support/sanitizers.hpp"

namespace kelvane::session {
namespace {

using namespace store_testing;

// Waits out a held lock in short steps, so that writers interleave often.
StoreTuning contended_tuning() {
  StoreTuning tuning;
  tuning.write_lock = {.attempts = 20000, .pause = std::chrono::milliseconds(1)};
  return tuning;
}

// Runs `body` in a child process; its exit status is 0 when `body` returned
// and 1 when it threw.
pid_t fork_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 0;
    try {
      body();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(StoreTest, WritersInSeveralProcessesNeitherLoseNorInterleaveLines) {
  constexpr int kWriters = 2;
  constexpr int kThreadsPerWriter = 2;
  constexpr int kEventsPerThread = 100;
  const SessionStore parent_store(root(), std::nullopt, contended_tuning());
  const std::string id = create(parent_store).snapshot().id;
  // Long lines, so that a write that was not exclusive would show.
  const std::string padding(3000, 'p');

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(fork_child([&, w] {
      const SessionStore child_store(root(), std::nullopt, contended_tuning());
      std::vector<std::thread> threads;
      std::atomic<bool> failed{false};
      for (int t = 0; t < kThreadsPerWriter; ++t) {
        threads.emplace_back([&, t] {
          try {
            // Each thread has a handle of its own: only the lock file keeps
            // them apart.
            const SessionHandle handle = child_store.load(id).handle;
            for (int i = 0; i < kEventsPerThread; ++i) {
              const std::string tag = std::to_string(w) + "." + std::to_string(t) + "." + std::to_string(i);
              if (i % 10 == 9) {
                handle.append_events_batch({reply(tag + "a " + padding), reply(tag + "b " + padding)});
              } else {
                handle.append_event(reply(tag + " " + padding));
              }
            }
          } catch (...) {
            failed = true;
          }
        });
      }
      for (auto& thread : threads) thread.join();
      if (failed) throw std::runtime_error("a writer failed");
    }));
  }
  for (const pid_t child : children) {
    const int status = wait_status(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  const EventLogRead read = read_event_log(root() / id / "events.jsonl");
  EXPECT_EQ(read.skipped_lines, 0u);
  constexpr std::size_t kPerThread = kEventsPerThread + kEventsPerThread / 10;
  ASSERT_EQ(read.events.size(), kWriters * kThreadsPerWriter * kPerThread);
  // Each thread's events appear in the order it appended them, a group's
  // two events next to each other.
  std::map<std::string, std::vector<std::string>> by_thread;
  for (std::size_t k = 0; k < read.events.size(); ++k) {
    const std::string& content = std::get<SessionEvent::AssistantMessage>(read.events[k].value).content;
    const std::string tag = content.substr(0, content.find(' '));
    by_thread[tag.substr(0, tag.find('.', tag.find('.') + 1))].push_back(tag);
    if (tag.ends_with('a')) {
      ASSERT_LT(k + 1, read.events.size());
      const std::string& next = std::get<SessionEvent::AssistantMessage>(read.events[k + 1].value).content;
      EXPECT_EQ(next.substr(0, next.find(' ')), tag.substr(0, tag.size() - 1) + "b");
    }
  }
  ASSERT_EQ(by_thread.size(), static_cast<std::size_t>(kWriters * kThreadsPerWriter));
  for (const auto& [thread, tags] : by_thread) {
    std::vector<std::string> expected;
    for (int i = 0; i < kEventsPerThread; ++i) {
      const std::string tag = thread + "." + std::to_string(i);
      if (i % 10 == 9) {
        expected.push_back(tag + "a");
        expected.push_back(tag + "b");
      } else {
        expected.push_back(tag);
      }
    }
    EXPECT_EQ(tags, expected) << thread;
  }
}

// --- Killed writers -------------------------------------------------------------

// The place for the event consistency check and its repair: after every
// crash the loaded events must pass it, or its repair must restore it.
void check_consistency_after_crash(const std::vector<SessionEvent>& events) {
  if (validate_event_consistency(events).consistent()) return;
  const EventRepair repair = repair_event_consistency(events);
  EXPECT_TRUE(validate_event_consistency(repair.events).consistent());
}

// What a writer reports once it has loaded the session.
constexpr std::uint32_t kStarted = 0xFFFFFFFF;

// Appends until killed: user messages (which compaction always keeps)
// whose appends are acknowledged through `ack_fd` once they returned, mixed
// with output chunks and replies (which it drops), single and in groups,
// and a compaction after every fourth append.
[[noreturn]] void append_until_killed(const std::filesystem::path& root, const std::string& id, int round,
                                      int ack_fd) {
  StoreTuning tuning = contended_tuning();
  tuning.compaction_threshold = 40;
  tuning.compaction_keep_limit = 20;
  const SessionStore store(root, std::nullopt, tuning);
  const SessionHandle handle = store.load(id).handle;
  if (::write(ack_fd, &kStarted, sizeof kStarted) != sizeof kStarted) ::_exit(2);
  const std::string output(700, 'o');
  // Larger than a page: the kernel may stop a killed writer inside it.
  const std::string long_output(3 * 4096, 'l');
  for (std::uint32_t n = 0;; ++n) {
    const std::string content = "ack-" + std::to_string(round) + "-" + std::to_string(n);
    switch (n % 4) {
      case 0:
        handle.append_event(user(content, static_cast<int>(n)));
        break;
      case 1:
        handle.append_events_batch({chunk(output), user(content), reply("r")});
        break;
      case 2:
        handle.append_event(chunk(long_output));
        break;
      default:
        handle.append_event(chunk(output));
        handle.compact_events();
        break;
    }
    if (n % 4 < 2 && ::write(ack_fd, &n, sizeof n) != sizeof n) ::_exit(2);
  }
}

TEST_F(StoreTest, KilledWritersLoseNoAcknowledgedEvent) {
#ifdef KELVANE_UNDER_ASAN
  // Each round forks a writer; under the sanitizers a round costs several
  // times as much, so fewer rounds keep the test within its time limit.
  constexpr int kRounds = 60;
#else
  constexpr int kRounds = 200;
#endif
  // A fresh session now and then keeps each log short: acknowledged events
  // are never compacted away, so a log only grows.
  constexpr int kRoundsPerSession = 20;
  std::vector<std::string> ids;
  std::mt19937 random(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  std::uniform_int_distribution<int> kill_after_us(0, 5000);

  std::set<std::string> acknowledged;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % kRoundsPerSession == 0) {
      ids.push_back(create(store()).snapshot().id);
      acknowledged.clear();
    }
    const std::string& id = ids.back();
    const std::filesystem::path log = root() / id / "events.jsonl";
    int ack[2];
    ASSERT_EQ(::pipe2(ack, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ack[0]);
      try {
        append_until_killed(root(), id, round, ack[1]);
      } catch (...) {
        ::_exit(1);
      }
    }
    ::close(ack[1]);
    // The kill falls while it appends or compacts, after its first append
    // returned, so that every round has something to lose.
    std::uint32_t n = 0;
    const auto next_ack = [&] { return ::read(ack[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n); };
    ASSERT_TRUE(next_ack() && n == kStarted);
    ASSERT_TRUE(next_ack() && n == 0);
    acknowledged.insert("ack-" + std::to_string(round) + "-0");
    std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random)));
    ::kill(child, SIGKILL);
    const int status = wait_status(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;
    while (next_ack()) acknowledged.insert("ack-" + std::to_string(round) + "-" + std::to_string(n));
    ::close(ack[0]);
    if (round % 5 == 4) {
      // What a power cut in the middle of a line leaves (a kill rarely does).
      const std::string line = user("torn", 0).to_json_text();
      std::ofstream(log, std::ios::app) << line.substr(0, line.size() / 2);
    }

    // The next writer loads the session first; the last one of a session
    // is loaded here.
    const EventLogRead read = round % kRoundsPerSession == kRoundsPerSession - 1
                                  ? EventLogRead{SessionStore(root()).load(id).events, 0}
                                  : read_event_log(log);
    std::set<std::string> present;
    for (const auto& e : read.events) {
      if (const auto* m = std::get_if<SessionEvent::UserMessage>(&e.value)) present.insert(m->content);
    }
    for (const auto& content : acknowledged) ASSERT_TRUE(present.contains(content)) << content << " was lost";
    // At most one torn line per crash, and none glued to a later event.
    EXPECT_LE(read.skipped_lines, static_cast<std::size_t>(round % kRoundsPerSession + 1));
    check_consistency_after_crash(read.events);
  }
  EXPECT_EQ(SessionStore(root()).list_sessions().size(), ids.size());
}

}  // namespace
}  // namespace kelvane::session
