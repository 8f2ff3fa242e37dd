/*
 * Puts the latest progress report into words. The summary takes its headline from the capacity
 * test and its last sentence from the retry countdown, which the Inspector's Status tab also uses.
 * Both measure against a `now` given by the caller, so texts built together can agree on the time
 * left.
 */
#include "tui/view/live_progress.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "text/unicode.hpp"

namespace kelvane::tui {

namespace {

// Text of blanks alone counts as absent.
bool has_visible_text(const std::optional<std::string>& text) {
  return text.has_value() && !text::trim(*text).empty();
}

// Delays beyond this (some 31 years) are taken as this, so that the
// arithmetic in nanoseconds cannot overflow.
constexpr std::uint64_t kLongestRetryDelayMs = 1'000'000'000'000;

}  // namespace

std::optional<std::string> retry_time_left(const LiveProgressState& progress,
                                           std::chrono::steady_clock::time_point now) {
  if (!progress.next_delay_ms) return std::nullopt;
  const std::chrono::nanoseconds delay =
      std::chrono::milliseconds(std::min(*progress.next_delay_ms, kLongestRetryDelayMs));
  const std::chrono::nanoseconds elapsed = now - progress.received_at;
  // Strictly greater, so the exact moment of the retry still reads "0ms" and only later calls give
  // nothing.
  if (elapsed > delay) return std::nullopt;
  const std::chrono::nanoseconds remaining = delay - elapsed;
  // "2.5s" from one second on, "999ms" below.
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  // Milliseconds are cut, not rounded: 999.9 ms reads "999ms". From one second on the decimal is
  // rounded, so 1960 ms reads "2.0s".
  if (whole_ms < 1000) return std::to_string(whole_ms) + "ms";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1fs", std::chrono::duration<double>(remaining).count());
  return buffer;
}

// One sign is enough. The status ignores ASCII case, while the milestone has to match exactly.
bool LiveProgressState::is_waiting_for_capacity() const {
  if (status && text::ascii_lower(*status) == "queued") return true;
  if (milestone && *milestone == "waiting_for_runnable_node") return true;
  return has_visible_text(queue_summary);
}

std::string live_progress_summary(const LiveProgressState& progress) {
  return live_progress_summary(progress, std::chrono::steady_clock::now());
}

std::string live_progress_summary(const LiveProgressState& progress,
                                  std::chrono::steady_clock::time_point now) {
  std::vector<std::string> sentences;
  // While waiting, the fixed headline replaces the report's own message.
  sentences.push_back(progress.is_waiting_for_capacity()
                          ? "The request is queued because no runnable node is available yet."
                          : progress.message);
  if (has_visible_text(progress.queue_summary))
    sentences.push_back("Queue state: " + *progress.queue_summary + ".");
  if (progress.request_id) sentences.push_back("Request id: " + *progress.request_id + ".");
  // The attempt number wins; the retry count is used only without it.
  if (progress.attempt) {
    std::string attempt = "Attempt " + std::to_string(*progress.attempt);
    if (progress.max_retries) attempt += " of " + std::to_string(*progress.max_retries);
    sentences.push_back(attempt + ".");
  } else if (progress.retry_count) {
    sentences.push_back("Retry count: " + std::to_string(*progress.retry_count) + ".");
  }
  if (auto left = retry_time_left(progress, now)) sentences.push_back("Next retry in about " + *left + ".");
  std::string out;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (i > 0) out += ' ';
    out += sentences[i];
  }
  return out;
}

}  // namespace kelvane::tui
