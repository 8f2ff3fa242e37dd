#pragma once
// Deadline waits that a stop token can cut short. Every blocking wait in the
// program takes a `std::stop_token`, so that cancelling a turn really stops
// it; this is the one place that knows how such a wait is written.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "time/saturating.hpp"

namespace kelvane::task {

using Clock = std::chrono::steady_clock;

/// When a wait gives up: an instant on the steady clock, or never. A plain
/// value; thread-safe as any value.
class Deadline {
 public:
  /// No deadline (the default).
  Deadline() = default;
  static Deadline never() { return Deadline(); }
  /// `d` from now; a huge `d` saturates to "as good as never".
  static Deadline after(std::chrono::nanoseconds d) { return Deadline(time::deadline_after(d)); }
  static Deadline at(Clock::time_point t) { return Deadline(t); }

  bool is_never() const { return !at_.has_value(); }
  /// REQUIRES: !is_never().
  Clock::time_point time_point() const { return *at_; }
  bool expired() const { return at_.has_value() && Clock::now() >= *at_; }
  /// The earlier of the two.
  Deadline earliest(Deadline other) const {
    if (is_never()) return other;
    if (other.is_never()) return *this;
    return *other.at_ < *at_ ? other : *this;
  }

 private:
  explicit Deadline(Clock::time_point t) : at_(t) {}
  std::optional<Clock::time_point> at_;
};

enum class WaitStatus {
  Ready,      // the condition holds
  Cancelled,  // stop was requested first
  TimedOut,   // the deadline came first
};

/// The condition of a wait, called through one pointer: the waits are made
/// once, in their source file, for every condition. Refers to the callable
/// it is made from, which must outlive it (a lambda passed to `wait_until`
/// lives until the wait returns).
class WaitCondition {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, WaitCondition>) WaitCondition(F&& ready)
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(ready)))),
        call_(&call<std::remove_reference_t<F>>) {}

  bool operator()() const { return call_(callable_); }

 private:
  template <class F>
  static bool call(void* callable) {
    return (*static_cast<F*>(callable))();
  }

  void* callable_;
  bool (*call_)(void*);
};

/// Waits on `cv` with `lock` held until `ready()` holds, `token` is stopped
/// or `deadline` passes. `ready` is checked first, so a condition that holds
/// wins over a stop requested at the same time. The lock is released while
/// waiting and held again on return, as with any condition variable.
WaitStatus wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                      std::stop_token token, Deadline deadline, WaitCondition ready);

/// The same wait on a plain condition variable. A notify then wakes the
/// waiter with one system call, where `std::condition_variable_any` takes a
/// lock of its own around it that the woken waiter at once contends for.
/// While a stoppable `token` is watched the lock is let go for a moment on
/// the way in and out: a stop request takes it to wake the waiter.
WaitStatus wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::stop_token token,
                      Deadline deadline, WaitCondition ready);

/// Sleeps until `deadline` or until `token` is stopped. Returns true when
/// the sleep was cancelled (also when `token` was stopped on entry).
bool sleep_until(Deadline deadline, std::stop_token token);

/// Sleeps for `d` unless `token` is stopped first; true when cancelled.
inline bool sleep_for(std::chrono::nanoseconds d, std::stop_token token) {
  return sleep_until(Deadline::after(d), std::move(token));
}

}  // namespace kelvane::task
