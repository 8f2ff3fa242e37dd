#pragma once
// The request-start limiter of one API client: at most 30 chat-completion
// attempts start in any 60 seconds (the window). A start that must wait is
// recorded at the instant it will really start (100 ms after the oldest start leaves the
// window), so callers arriving while the window is full queue up behind one
// another.
//
// Not synchronised: the client keeps it behind a mutex that is held only
// while `acquire` runs, never across the wait it returns.

#include <array>
#include <chrono>
#include <cstddef>

namespace kelvane::client {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxStarts = 30;
  static constexpr std::chrono::nanoseconds kWindow = std::chrono::seconds(60);
  static constexpr std::chrono::nanoseconds kSpacing = std::chrono::milliseconds(100);

  /// A window other than the minute is for tests that make many requests.
  explicit RateLimiter(std::chrono::nanoseconds window = kWindow) : window_(window) {}

  /// Records one request start now and returns how long the caller must
  /// wait before starting it; zero when the window has room.
  std::chrono::nanoseconds acquire() { return acquire(Clock::now()); }
  /// The same with the current instant given (for tests).
  std::chrono::nanoseconds acquire(Clock::time_point now);

  /// Starts recorded in the window, planned ones included.
  std::size_t size() const { return count_; }

 private:
  Clock::time_point oldest() const { return starts_[head_]; }
  void drop_oldest();
  void push(Clock::time_point t);

  // A ring of at most kMaxStarts instants, oldest at `head_`: no allocation.
  std::array<Clock::time_point, kMaxStarts> starts_{};
  std::chrono::nanoseconds window_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace kelvane::client
