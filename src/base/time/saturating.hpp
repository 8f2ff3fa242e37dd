#pragma once
// Saturating arithmetic for durations and instants. Settings and service
// answers give waits as unsigned 64-bit seconds (a command time-out, a
// "retry_after"), which overflow a nanosecond count; these helpers clamp at
// the largest (or smallest) value instead of wrapping, so a huge wait means
// "practically forever", never "already over". All functions are pure.

#include <chrono>
#include <cstdint>
#include <limits>

namespace kelvane::time {

/// `a * b`, or the largest u64 when the product does not fit.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

/// `count` units of `Unit` (seconds, milliseconds ...) as nanoseconds, the
/// largest nanosecond duration when they do not fit.
template <class Unit = std::chrono::seconds>
constexpr std::chrono::nanoseconds saturating_duration(std::uint64_t count) {
  using std::chrono::nanoseconds;
  constexpr auto kNanosPerUnit =
      static_cast<std::uint64_t>(std::chrono::duration_cast<nanoseconds>(Unit{1}).count());
  constexpr auto kMax = static_cast<std::uint64_t>(nanoseconds::max().count());
  if (count > kMax / kNanosPerUnit) return nanoseconds::max();
  return nanoseconds{static_cast<nanoseconds::rep>(count * kNanosPerUnit)};
}

/// As `saturating_duration` for a signed count: the smallest nanosecond
/// duration when a negative count does not fit.
template <class Unit = std::chrono::seconds>
constexpr std::chrono::nanoseconds saturating_signed_duration(std::int64_t count) {
  using std::chrono::nanoseconds;
  if (count >= 0) return saturating_duration<Unit>(static_cast<std::uint64_t>(count));
  constexpr auto kNanosPerUnit = std::chrono::duration_cast<nanoseconds>(Unit{1}).count();
  if (count < nanoseconds::min().count() / kNanosPerUnit) return nanoseconds::min();
  return nanoseconds{count * kNanosPerUnit};
}

/// Seconds given as u64, as nanoseconds (saturating).
constexpr std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) {
  return saturating_duration<std::chrono::seconds>(seconds);
}

/// Milliseconds given as u64, as nanoseconds (saturating).
constexpr std::chrono::nanoseconds saturating_millis(std::uint64_t millis) {
  return saturating_duration<std::chrono::milliseconds>(millis);
}

/// `a + b` for nanosecond durations, clamped to the representable range.
constexpr std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  using std::chrono::nanoseconds;
  if (b.count() > 0 && a > nanoseconds::max() - b) return nanoseconds::max();
  if (b.count() < 0 && a < nanoseconds::min() - b) return nanoseconds::min();
  return a + b;
}

/// `t + d` for any clock counted in nanoseconds (system, steady), clamped to
/// the clock's range: a deadline that never comes instead of one in the past.
template <class Clock>
constexpr std::chrono::time_point<Clock, std::chrono::nanoseconds> saturating_add(
    std::chrono::time_point<Clock, std::chrono::nanoseconds> t, std::chrono::nanoseconds d) {
  return std::chrono::time_point<Clock, std::chrono::nanoseconds>{saturating_add(t.time_since_epoch(), d)};
}

/// `t - d`, clamped to the clock's range (a cut-off that lies before every
/// instant instead of one in the future).
template <class Clock>
constexpr std::chrono::time_point<Clock, std::chrono::nanoseconds> saturating_sub(
    std::chrono::time_point<Clock, std::chrono::nanoseconds> t, std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  // -min() does not exist; removing min() always goes past the top.
  if (d == nanoseconds::min()) return std::chrono::time_point<Clock, nanoseconds>{nanoseconds::max()};
  return saturating_add(t, -d);
}

/// The steady-clock instant `d` from now, saturating.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
  return saturating_add(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now()), d);
}

}  // namespace kelvane::time
