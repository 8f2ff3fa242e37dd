#pragma once
// The one-line description of the hosted service's latest progress report,
// shown while a request waits for capacity or is retried.

#include <chrono>
#include <optional>
#include <string>

#include "tui/records.hpp"

namespace kelvane::tui {

/// Headline, then the queue state, request id, attempt or retry count and
/// the time left until the next retry, as sentences joined by blanks. The
/// remaining time is measured against the steady clock now, so it counts
/// down from one call to the next.
std::string live_progress_summary(const LiveProgressState& progress);
/// As above, with the remaining time measured at `now`.
std::string live_progress_summary(const LiveProgressState& progress,
                                  std::chrono::steady_clock::time_point now);

/// The time left at `now` until the announced retry, "2.5s" from one second
/// on and "999ms" below; none without an announced delay or once it passed.
std::optional<std::string> retry_time_left(const LiveProgressState& progress,
                                           std::chrono::steady_clock::time_point now);

}  // namespace kelvane::tui
