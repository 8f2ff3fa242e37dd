/*
 * Checks how a progress report is judged to be waiting for capacity and how it is put into
 * sentences for the user. Both tests are tables: each case fills a LiveProgressState, and the
 * summary also gets a time measured from the moment the report was received.
 */
#include "tui/view/live_progress.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::tui {
namespace {

using namespace std::chrono_literals;

TEST(LiveProgress, WaitingForCapacity) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::optional<std::string> milestone;
    std::optional<std::string> queue_summary;
    bool waiting;
  };
  // Any one of the three fields is enough. The status must be the whole word "queued" in any case,
  // the milestone must match exactly, and a queue summary counts once it has a visible character,
  // even if the status says "running".
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, false},
      {"status queued in capitals", "QUEUED", std::nullopt, std::nullopt, true},
      {"status with more than queued", "queued ", std::nullopt, std::nullopt, false},
      {"runnable-node milestone", std::nullopt, "waiting_for_runnable_node", std::nullopt, true},
      {"milestone compared exactly", std::nullopt, "Waiting_for_runnable_node", std::nullopt, false},
      {"blank queue summary", std::nullopt, std::nullopt, " \t", false},
      {"visible queue summary while running", "running", std::nullopt, "2 ahead", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveProgressState progress;
    progress.status = c.status;
    progress.milestone = c.milestone;
    progress.queue_summary = c.queue_summary;
    EXPECT_EQ(progress.is_waiting_for_capacity(), c.waiting);
  }
}

TEST(LiveProgress, SummarySentences) {
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    const char* name;
    LiveProgressState progress;
    // Nanoseconds let a case state 10us; a field in milliseconds would not accept that value
    // without a cast.
    std::chrono::nanoseconds elapsed;
    std::string expected;
  };
  // The case's own changes run last, so they can replace the defaults, as the empty message does.
  const auto make = [&](auto&& fill) {
    LiveProgressState progress;
    progress.message = "Working.";
    progress.received_at = start;
    fill(progress);
    return progress;
  };
  // Waiting for capacity replaces the message, and an attempt number suppresses the retry count.
  // For the delay, 1500 ms after 501 ms leaves "999ms", after 500 ms "1.0s"; 2000 ms after 10us is
  // 1.99999 s and shows as "2.0s". Once the delay has passed, the sentence is dropped. Added
  // sentences bring their own leading space, which remains when the message is empty.
  const Case cases[] = {
      {"queued, attempt of maximum, retry in seconds",
       make([](auto& p) { p.status = "queued", p.attempt = 2, p.max_retries = 5, p.next_delay_ms = 2500; }),
       0ns,
       "The request is queued because no runnable node is available yet. Attempt 2 of 5. Next retry in about "
       "2.5s."},
      {"message, queue state and request id",
       make([](auto& p) { p.queue_summary = " 3 ahead", p.request_id = "r1"; }), 0ns,
       "The request is queued because no runnable node is available yet. Queue state:  3 ahead. Request id: "
       "r1."},
      {"retry count without attempt", make([](auto& p) { p.retry_count = 4; }), 0ns,
       "Working. Retry count: 4."},
      {"attempt without maximum", make([](auto& p) { p.attempt = 3, p.retry_count = 4; }), 0ns,
       "Working. Attempt 3."},
      {"999 ms left", make([](auto& p) { p.next_delay_ms = 1500; }), 501ms,
       "Working. Next retry in about 999ms."},
      {"1000 ms left", make([](auto& p) { p.next_delay_ms = 1500; }), 500ms,
       "Working. Next retry in about 1.0s."},
      {"sub-millisecond part counts in seconds", make([](auto& p) { p.next_delay_ms = 2000; }), 10us,
       "Working. Next retry in about 2.0s."},
      {"delay elapsed", make([](auto& p) { p.next_delay_ms = 100; }), 101ms, "Working."},
      {"empty message", make([](auto& p) { p.message = "", p.request_id = "r1"; }), 0ns, " Request id: r1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_progress_summary(c.progress, start + c.elapsed), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::tui
