#include "client/transport/rate_limiter.hpp"

namespace kelvane::client {

namespace {

/// now - t, or zero when t lies in the future (a planned start).
std::chrono::nanoseconds age(RateLimiter::Clock::time_point now, RateLimiter::Clock::time_point t) {
  return t >= now ? std::chrono::nanoseconds::zero() : std::chrono::nanoseconds(now - t);
}

}  // namespace

void RateLimiter::drop_oldest() {
  head_ = (head_ + 1) % kMaxStarts;
  --count_;
}

void RateLimiter::push(Clock::time_point t) {
  starts_[(head_ + count_) % kMaxStarts] = t;
  ++count_;
}

std::chrono::nanoseconds RateLimiter::acquire(Clock::time_point now) {
  // An instant exactly one window old still counts.
  while (count_ > 0 && age(now, oldest()) > window_) drop_oldest();
  if (count_ < kMaxStarts) {
    push(now);
    return std::chrono::nanoseconds::zero();
  }
  const std::chrono::nanoseconds wait = window_ - age(now, oldest()) + kSpacing;
  drop_oldest();
  push(now + wait);
  return wait;
}

}  // namespace kelvane::client
