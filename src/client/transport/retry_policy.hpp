#pragma once
// When a failed chat-completion attempt is tried again: the three retryable
// kinds of failure with their budgets, windows and delays, the
// classification of non-success HTTP answers, the notice shown for a retry,
// and the streak bookkeeping of one call (`RetryState`).
//
// A retryable failure travels as a `kelvane::Error` whose message is the
// failure's message and which carries a `RetryableStreamError` marker; the
// chat call finds it with `error.find<RetryableStreamError>()`.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/stream_events.hpp"
#include "error/error.hpp"

namespace kelvane::client {

enum class RetryableStreamKind { Queued, PartialToolPrefix, TransientHttp };

/// Consecutive failures of one kind that end a call: 24, 2, 10.
std::uint32_t retry_budget(RetryableStreamKind kind);

/// How long a streak of `kind` may last with the base window `base`:
/// Queued `base`, PartialToolPrefix min(base, 12 s), TransientHttp
/// min(base, 30 s).
std::chrono::nanoseconds max_retry_window(RetryableStreamKind kind, std::chrono::nanoseconds base);

/// The notice of one retry; `delay` is written in whole milliseconds and
/// only the transient kind shows `detail`.
std::string progress_message(RetryableStreamKind kind, std::uint32_t attempt, std::uint32_t budget,
                             std::chrono::nanoseconds delay, std::string_view detail);

struct RetryableStreamError : ErrorMarker {
  RetryableStreamError(RetryableStreamKind k, std::string m, std::optional<std::chrono::nanoseconds> after)
      : kind(k), message(std::move(m)), retry_after(after) {}

  RetryableStreamKind kind;
  std::string message;
  /// The wait the service asked for.
  std::optional<std::chrono::nanoseconds> retry_after;
  /// The non-success answer behind the failure, when it was one; the errors
  /// made from this marker carry it too.
  std::optional<HttpStatusError> answered;

  /// The wait before the next attempt after `attempt` consecutive failures
  /// (0 counts as 1): `retry_after` when present, uncapped; otherwise the
  /// kind's step times min(attempt, its largest multiple).
  std::chrono::nanoseconds retry_delay(std::uint32_t attempt) const;

  /// An `Error` whose message is `message`, carrying this marker (and
  /// `answered`).
  Error into_error() const&;
};

/// Classifies a non-success answer to the chat-completion request: 429 and
/// 5xx always, 409 only with one of the queue phrases; nothing otherwise.
std::optional<RetryableStreamError> retryable_request_error_message(int status, std::string_view body);

/// The retry bookkeeping of one chat-completion call: the current streak's
/// kind, its count of consecutive failures and its start.
class RetryState {
 public:
  using Clock = std::chrono::steady_clock;

  /// `base_window` is the call's time limit T.
  explicit RetryState(std::chrono::nanoseconds base_window) : base_window_(base_window) {}

  struct Retry {
    std::chrono::nanoseconds delay;
    /// The notice to report before waiting.
    StreamProgress notice;
  };

  /// Counts `failure` at `now` and decides: a retry after a delay, or (by
  /// throwing an `Error` carrying its text and its `answered` status) the
  /// end of the call once the kind's budget or window is used up.
  Retry on_failure(const RetryableStreamError& failure, Clock::time_point now);

  std::uint32_t consecutive_failures() const { return count_; }

 private:
  std::chrono::nanoseconds base_window_;
  std::optional<RetryableStreamKind> kind_;
  std::uint32_t count_ = 0;
  Clock::time_point streak_start_{};
};

}  // namespace kelvane::client
