#include "client/transport/retry_policy.hpp"

#include <gtest/gtest.h>

#include "client/http_error.hpp"

namespace kelvane::client {
namespace {

using namespace std::chrono_literals;
using Kind = RetryableStreamKind;
using Clock = RetryState::Clock;

TEST(RetryableRequestErrorMessage, ClassifiesStatusAndBody) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::optional<std::string> message;  // nothing: not retryable
    std::optional<std::chrono::nanoseconds> retry_after;
  };
  const Case cases[] = {
      {"503 empty body", 503, "", "chat completion received a retryable 503 Service Unavailable response",
       std::nullopt},
      {"429 with retry_after_seconds", 429, R"( {"retry_after_seconds":7} )",
       R"(chat completion received a retryable 429 Too Many Requests response: {"retry_after_seconds":7})",
       7s},
      {"500 fractional retry_after ignored", 500, R"({"retry_after_seconds":2.5})",
       R"(chat completion received a retryable 500 Internal Server Error response: {"retry_after_seconds":2.5})",
       std::nullopt},
      {"502 negative retry_after ignored", 502, R"({"retry_after_seconds":-1})",
       R"(chat completion received a retryable 502 Bad Gateway response: {"retry_after_seconds":-1})",
       std::nullopt},
      {"504 string retry_after ignored", 504, R"({"retry_after_seconds":"3"})",
       R"(chat completion received a retryable 504 Gateway Timeout response: {"retry_after_seconds":"3"})",
       std::nullopt},
      {"599 unregistered", 599, "busy",
       "chat completion received a retryable 599 <unknown status code> response: busy", std::nullopt},
      {"409 still queued in capitals", 409, "Request STILL QUEUED",
       "chat completion received a transient 409 Conflict response: Request STILL QUEUED", std::nullopt},
      {"409 no capable nodes", 409, "no capable nodes are available",
       "chat completion received a transient 409 Conflict response: no capable nodes are available",
       std::nullopt},
      {"409 backed off ignores retry_after", 409,
       R"({"error":"temporarily backed off","retry_after_seconds":5})",
       R"(chat completion received a transient 409 Conflict response: {"error":"temporarily backed off","retry_after_seconds":5})",
       std::nullopt},
      {"409 other", 409, "conflict", std::nullopt, std::nullopt},
      {"400", 400, "bad", std::nullopt, std::nullopt},
      {"401", 401, "", std::nullopt, std::nullopt},
      {"403", 403, "", std::nullopt, std::nullopt},
      {"404", 404, "", std::nullopt, std::nullopt},
      {"499", 499, "", std::nullopt, std::nullopt},
      {"600", 600, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = retryable_request_error_message(c.status, c.body);
    ASSERT_EQ(got.has_value(), c.message.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, Kind::TransientHttp);
    EXPECT_EQ(got->message, *c.message);
    EXPECT_EQ(got->retry_after, c.retry_after);
  }
}

TEST(RetryableStreamError, DelaysGrowByStepUpToTheLargestMultiple) {
  const RetryableStreamError queued(Kind::Queued, "q", std::nullopt);
  const RetryableStreamError partial(Kind::PartialToolPrefix, "p", std::nullopt);
  const RetryableStreamError transient(Kind::TransientHttp, "t", std::nullopt);
  EXPECT_EQ(queued.retry_delay(0), 250ms);
  EXPECT_EQ(queued.retry_delay(1), 250ms);
  EXPECT_EQ(queued.retry_delay(2), 500ms);
  EXPECT_EQ(queued.retry_delay(8), 2s);
  EXPECT_EQ(queued.retry_delay(23), 2s);
  EXPECT_EQ(partial.retry_delay(1), 500ms);
  EXPECT_EQ(partial.retry_delay(9), 2s);
  EXPECT_EQ(transient.retry_delay(1), 400ms);
  EXPECT_EQ(transient.retry_delay(6), 2400ms);
  EXPECT_EQ(transient.retry_delay(100), 2400ms);
  // A retry-after of the service is used as given, past every step.
  const RetryableStreamError asked(Kind::TransientHttp, "t", 60s);
  EXPECT_EQ(asked.retry_delay(1), 60s);
}

TEST(RetryableStreamKind, WindowsBudgetsNoticesAndNames) {
  EXPECT_EQ(max_retry_window(Kind::Queued, 120s), 120s);
  EXPECT_EQ(max_retry_window(Kind::PartialToolPrefix, 120s), 12s);
  EXPECT_EQ(max_retry_window(Kind::TransientHttp, 120s), 30s);
  EXPECT_EQ(max_retry_window(Kind::TransientHttp, 1s), 1s);
  EXPECT_EQ(retry_budget(Kind::Queued), 24u);
  EXPECT_EQ(retry_budget(Kind::PartialToolPrefix), 2u);
  EXPECT_EQ(retry_budget(Kind::TransientHttp), 10u);
  EXPECT_EQ(progress_message(Kind::Queued, 3, 24, 750ms, "ignored"),
            "Still queued for a runnable node. Retry 3/24 in 750 ms.");
  EXPECT_EQ(progress_message(Kind::PartialToolPrefix, 1, 2, 500ms, "ignored"),
            "Retrying after partial tool-call output. Retry 1/2 in 500 ms.");
  EXPECT_EQ(progress_message(Kind::TransientHttp, 2, 10, 800ms, "detail"),
            "Retrying after a transient API response. Retry 2/10 in 800 ms. detail");
}

/// The text of the error `f` throws.
template <class F>
std::string thrown_text(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().size(), 1u) << "the retryable failure must not become a cause";
    EXPECT_EQ(e.find<RetryableStreamError>(), nullptr);
    return e.what();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

const Clock::time_point kRetryStart = Clock::time_point(500s);

TEST(RetryState, QueuedStreakEndsOnTheTwentyFourthFailure) {
  RetryState state(10000s);
  const RetryableStreamError queued(Kind::Queued, "still queued", std::nullopt);
  Clock::time_point now = kRetryStart;
  for (std::uint32_t n = 1; n <= 23; ++n) {
    const RetryState::Retry retry = state.on_failure(queued, now);
    EXPECT_EQ(retry.delay, queued.retry_delay(n));
    EXPECT_EQ(retry.notice.attempt, n);
    now += retry.delay;
  }
  EXPECT_EQ(thrown_text([&] { state.on_failure(queued, now); }),
            "chat completion remained retryable after 24 retry attempts: still queued");
}

TEST(RetryState, NoticeFieldsByKind) {
  RetryState state(120s);
  const RetryState::Retry q =
      state.on_failure(RetryableStreamError(Kind::Queued, "q msg", std::nullopt), kRetryStart);
  StreamProgress expected_q;
  expected_q.message = "Still queued for a runnable node. Retry 1/24 in 250 ms.";
  expected_q.status = "queued";
  expected_q.queue_summary = "q msg";
  expected_q.milestone = "waiting_for_runnable_node";
  expected_q.next_delay_ms = 250;
  expected_q.attempt = 1;
  expected_q.max_retries = 24;
  EXPECT_EQ(q.notice, expected_q);

  const RetryState::Retry t =
      state.on_failure(RetryableStreamError(Kind::TransientHttp, "t msg", 7s), kRetryStart);
  StreamProgress expected_t;
  expected_t.message = "Retrying after a transient API response. Retry 1/10 in 7000 ms. t msg";
  expected_t.status = "retrying";
  expected_t.milestone = "retrying_transient_stream_error";
  expected_t.next_delay_ms = 7000;
  expected_t.attempt = 1;
  expected_t.max_retries = 10;
  EXPECT_EQ(t.notice, expected_t);
  EXPECT_EQ(t.delay, 7s);

  const RetryState::Retry p =
      state.on_failure(RetryableStreamError(Kind::PartialToolPrefix, "p", std::nullopt), kRetryStart);
  EXPECT_EQ(p.notice.status, "retrying");
  EXPECT_EQ(p.notice.milestone, "repairing_partial_tool_prefix");
  EXPECT_EQ(p.notice.queue_summary, std::nullopt);
  EXPECT_EQ(p.notice.max_retries, 2u);
}

TEST(RetryState, PartialToolPrefixIsRetriedOnce) {
  RetryState state(120s);
  const RetryableStreamError partial(
      Kind::PartialToolPrefix, "stream ended after an incomplete bracketed tool-call prefix", std::nullopt);
  EXPECT_EQ(state.on_failure(partial, kRetryStart).delay, 500ms);
  EXPECT_EQ(thrown_text([&] { state.on_failure(partial, kRetryStart + 1s); }),
            "chat completion remained retryable after 2 retry attempts: stream ended after an incomplete "
            "bracketed tool-call prefix");
}

// A call that ends after retrying a 500 keeps the answer's status, so that
// a body quoting an upstream 403 is not taken for a refused key.
TEST(RetryState, TheErrorThatEndsACallCarriesTheAnswersStatus) {
  const std::optional<RetryableStreamError> failure =
      retryable_request_error_message(500, " upstream returned 403 ");
  ASSERT_TRUE(failure.has_value());
  ASSERT_TRUE(failure->answered.has_value());
  EXPECT_EQ(failure->answered->status, 500);
  EXPECT_EQ(failure->answered->body, "upstream returned 403");
  const Error attempt = failure->into_error();
  ASSERT_NE(attempt.find<HttpStatusError>(), nullptr);
  EXPECT_FALSE(is_auth_error(attempt));

  RetryState state(10000s);
  Clock::time_point now = kRetryStart;
  for (std::uint32_t n = 1; n < retry_budget(Kind::TransientHttp); ++n)
    now += state.on_failure(*failure, now).delay;
  try {
    state.on_failure(*failure, now);
    ADD_FAILURE() << "nothing thrown";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("upstream returned 403"), std::string::npos);
    const HttpStatusError* answered = e.find<HttpStatusError>();
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->status, 500);
    EXPECT_FALSE(is_auth_error(e));
  }
}

TEST(RetryState, AChangeOfKindRestartsCounterAndWindow) {
  RetryState state(1s);
  const RetryableStreamError transient(Kind::TransientHttp, "t", std::nullopt);
  const RetryableStreamError queued(Kind::Queued, "q", std::nullopt);
  // Alternating kinds never reach a budget or a window.
  Clock::time_point now = kRetryStart;
  for (int i = 0; i < 50; ++i) {
    const auto retry = state.on_failure(i % 2 == 0 ? transient : queued, now);
    EXPECT_EQ(retry.notice.attempt, 1u);
    now += 5s;
  }
}

TEST(RetryState, WindowIsTestedWhenAFailureArrives) {
  const RetryableStreamError transient(Kind::TransientHttp, "t", 60s);
  RetryState state(120s);
  // A retry-after longer than the 30-second window is waited in full ...
  EXPECT_EQ(state.on_failure(transient, kRetryStart).delay, 60s);
  // ... and the next failure of the streak ends the call.
  EXPECT_EQ(thrown_text([&] { state.on_failure(transient, kRetryStart + 60s); }),
            "chat completion stayed retryable until the 30 second retry window elapsed: t");

  // A failure arriving exactly when the window has elapsed ends the call.
  RetryState exact(1s);
  const RetryableStreamError queued(Kind::Queued, "q", std::nullopt);
  exact.on_failure(queued, kRetryStart);
  EXPECT_EQ(thrown_text([&] { exact.on_failure(queued, kRetryStart + 1s); }),
            "chat completion stayed retryable until the 1 second retry window elapsed: q");
  RetryState just_inside(1s);
  just_inside.on_failure(queued, kRetryStart);
  EXPECT_NO_THROW(just_inside.on_failure(queued, kRetryStart + 999ms));
}

}  // namespace
}  // namespace kelvane::client
