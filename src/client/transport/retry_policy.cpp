/*
 * Sorts failed chat-completion answers into retryable and final ones, then paces the retries.
 * retryable_request_error_message turns a status and body into a RetryableStreamError, and
 * RetryState::on_failure counts that failure against a per-kind table of budget, delay step and
 * notice texts. It either returns a delay with a progress notice or throws once the streak is used
 * up. Table, window and message are all selected by the failure's kind, so a new kind needs a row
 * in the table and a case in both switches. The HTTP status, when there was one, travels on as a
 * marker of the thrown error.
 */
#include "client/transport/retry_policy.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "client/http_error.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "text/unicode.hpp"
#include "time/saturating.hpp"

namespace kelvane::client {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

struct KindRules {
  std::uint32_t budget;
  milliseconds step;
  // Caps the growth of the delay: with a 400 ms step and a largest multiple of 6, the sixth and
  // later failures in a row wait 2400 ms.
  std::uint32_t largest_multiple;
  std::string_view status;
  std::string_view milestone;
};

const KindRules& rules(RetryableStreamKind kind) {
  // Indexed by the enumerator's numeric value, so the rows must stay in the order of
  // RetryableStreamKind.
  static constexpr std::array<KindRules, 3> kRules{{
      {24, milliseconds(250), 8, "queued", "waiting_for_runnable_node"},
      {2, milliseconds(500), 4, "retrying", "repairing_partial_tool_prefix"},
      {10, milliseconds(400), 6, "retrying", "retrying_transient_stream_error"},
  }};
  return kRules[static_cast<std::size_t>(kind)];
}

// Rounds toward zero, so 1.9 ms is reported as 1. The result is unsigned, so a negative duration
// would come out as a huge number.
std::uint64_t whole_millis(nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

/// "retry_after_seconds" of a JSON object body, when it is an integer.
std::optional<nanoseconds> retry_after_from_body(std::string_view body) {
  const std::optional<json::Value> value = json::parse_if_valid(body);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* found = nullptr;
  // The loop runs on after a match, so the last of several duplicate members wins.
  for (const auto& m : value->as_object()) {
    if (m.key == "retry_after_seconds") found = &m.value;
  }
  // A value of another kind, such as the string "5", counts as absent, and the wait then falls
  // back to the kind's step.
  if (found == nullptr || found->kind() != json::Kind::UInt) return std::nullopt;
  return time::saturating_seconds(found->as_uint());
}

}  // namespace

std::uint32_t retry_budget(RetryableStreamKind kind) { return rules(kind).budget; }

nanoseconds max_retry_window(RetryableStreamKind kind, nanoseconds base) {
  switch (kind) {
    case RetryableStreamKind::Queued:
      return base;
    case RetryableStreamKind::PartialToolPrefix:
      return std::min<nanoseconds>(base, std::chrono::seconds(12));
    case RetryableStreamKind::TransientHttp:
      return std::min<nanoseconds>(base, std::chrono::seconds(30));
  }
  return base;
}

std::string progress_message(RetryableStreamKind kind, std::uint32_t attempt, std::uint32_t budget,
                             nanoseconds delay, std::string_view detail) {
  const std::uint64_t ms = whole_millis(delay);
  switch (kind) {
    case RetryableStreamKind::Queued:
      return fmt::format("Still queued for a runnable node. Retry {}/{} in {} ms.", attempt, budget, ms);
    case RetryableStreamKind::PartialToolPrefix:
      return fmt::format("Retrying after partial tool-call output. Retry {}/{} in {} ms.", attempt, budget,
                         ms);
    case RetryableStreamKind::TransientHttp:
      return fmt::format("Retrying after a transient API response. Retry {}/{} in {} ms. {}", attempt, budget,
                         ms, detail);
  }
  return {};
}

nanoseconds RetryableStreamError::retry_delay(std::uint32_t attempt) const {
  if (retry_after) return *retry_after;
  const KindRules& r = rules(kind);
  // Clamping to at least 1 keeps attempt 0 from giving a zero wait. For TransientHttp, attempt 3
  // gives 3 * 400 = 1200 ms.
  const std::uint32_t n = std::min(std::max<std::uint32_t>(attempt, 1), r.largest_multiple);
  return r.step * n;
}

namespace {

// The error that ends a call or an attempt, with the answer's status when
// there was one.
Error carrying_status(Error error, const std::optional<HttpStatusError>& answered) {
  if (answered) error.add_marker(*answered);
  return error;
}

}  // namespace

Error RetryableStreamError::into_error() const& { return carrying_status(Error(message, *this), answered); }

std::optional<RetryableStreamError> retryable_request_error_message(int status, std::string_view body) {
  const std::string_view trimmed = text::trim(body);
  if (status == 429 || (status >= 500 && status <= 599)) {
    std::string message =
        trimmed.empty()
            ? fmt::format("chat completion received a retryable {} response", format_status(status))
            : fmt::format("chat completion received a retryable {} response: {}", format_status(status),
                          trimmed);
    RetryableStreamError failure(RetryableStreamKind::TransientHttp, std::move(message),
                                 retry_after_from_body(trimmed));
    // The trimmed view points into the caller's body, so the marker takes its own copy to outlive
    // it.
    failure.answered.emplace(status, std::string(trimmed));
    return failure;
  }
  if (status == 409) {
    // The phrases below are in lower case, so lowering the body first makes the match ignore ASCII
    // case.
    const std::string lower = text::ascii_lower(trimmed);
    const bool transient = lower.find("no capable nodes are available") != std::string::npos ||
                           lower.find("still queued") != std::string::npos ||
                           lower.find("temporarily backed off") != std::string::npos;
    if (!transient) return std::nullopt;
    std::string message =
        trimmed.empty()
            ? fmt::format("chat completion received a transient {} response", format_status(status))
            : fmt::format("chat completion received a transient {} response: {}", format_status(status),
                          trimmed);
    // No wait is read from a 409 body, so its delay always comes from the step table.
    RetryableStreamError failure(RetryableStreamKind::TransientHttp, std::move(message), std::nullopt);
    failure.answered.emplace(status, std::string(trimmed));
    return failure;
  }
  return std::nullopt;
}

RetryState::Retry RetryState::on_failure(const RetryableStreamError& failure, Clock::time_point now) {
  // kind_ starts empty, so the first failure takes the else branch. A change of kind also starts a
  // new streak: after five Queued failures, one TransientHttp failure has count 1 and a fresh
  // window.
  if (kind_ == failure.kind) {
    if (count_ < std::numeric_limits<std::uint32_t>::max()) ++count_;
  } else {
    kind_ = failure.kind;
    count_ = 1;
    streak_start_ = now;
  }
  const KindRules& r = rules(failure.kind);
  // The failure that reaches the budget ends the call, so a budget of 10 allows nine retries and a
  // budget of 2 allows one.
  if (count_ >= r.budget) {
    throw carrying_status(Error(fmt::format("chat completion remained retryable after {} retry attempts: {}",
                                            count_, failure.message)),
                          failure.answered);
  }
  const nanoseconds window = max_retry_window(failure.kind, base_window_);
  // Measures from the streak's first failure to now, without the coming delay. With a 60 s base, a
  // TransientHttp failure 29 s into its streak is still retried, while one at 30 s ends the call.
  if (now - streak_start_ >= window) {
    throw carrying_status(
        Error(fmt::format("chat completion stayed retryable until the {} second retry window elapsed: {}",
                          std::chrono::duration_cast<std::chrono::seconds>(window).count(), failure.message)),
        failure.answered);
  }
  Retry retry;
  retry.delay = failure.retry_delay(count_);
  StreamProgress& notice = retry.notice;
  notice.message = progress_message(failure.kind, count_, r.budget, retry.delay, failure.message);
  notice.status = std::string(r.status);
  if (failure.kind == RetryableStreamKind::Queued) notice.queue_summary = failure.message;
  notice.milestone = std::string(r.milestone);
  notice.next_delay_ms = whole_millis(retry.delay);
  notice.attempt = count_;
  notice.max_retries = r.budget;
  return retry;
}

}  // namespace kelvane::client
