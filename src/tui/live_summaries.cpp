/*
 * Turns a LiveProgressState and draft text into what the views show. live_progress_summary builds
 * on the other two progress helpers: the capacity test picks its headline, and retry_time_left
 * supplies its last sentence. Nothing is stored, so the caller passes `now` and gets a fresh
 * countdown with each call.
 */
#include "tui/live_summaries.hpp"

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace kelvane::tui {

bool has_visible_draft_text(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  // The longest prefix below has 14 characters, so lowering the first 48 is enough and a long
  // draft is not copied whole.
  const std::string head = text::ascii_lower(text::truncate_chars(trimmed, 48));
  for (std::string_view envelope : {"[tool", "<tool", "{\"content\":", "{\"tool_calls\":"}) {
    if (head.starts_with(envelope)) return false;
  }
  return true;
}

bool is_waiting_for_capacity(const LiveProgressState& progress) {
  // Status is compared without regard to case, the milestone exactly.
  if (progress.status && text::ascii_lower(*progress.status) == "queued") return true;
  if (progress.milestone == "waiting_for_runnable_node") return true;
  return progress.queue_summary && !text::trim(*progress.queue_summary).empty();
}

std::optional<std::string> retry_time_left(const LiveProgressState& progress,
                                           std::chrono::steady_clock::time_point now) {
  if (!progress.next_delay_ms) return std::nullopt;
  // The delay counts from the arrival of the report: 3000 ms announced and 500 ms gone leave 2500
  // ms, shown as "2.5s".
  const auto left = std::chrono::milliseconds(*progress.next_delay_ms) - (now - progress.received_at);
  if (left < std::chrono::nanoseconds::zero()) return std::nullopt;
  // Cutting to whole milliseconds keeps 999.9 ms at "999ms" rather than "1000ms"; exactly nothing
  // left gives "0ms".
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (whole_ms < 1000) return fmt::format("{}ms", whole_ms);
  return fmt::format("{:.1f}s", std::chrono::duration<double>(left).count());
}

std::string live_progress_summary(const LiveProgressState& progress, std::chrono::steady_clock::time_point now) {
  std::string summary = is_waiting_for_capacity(progress)
                            ? "The request is queued because no runnable node is available yet."
                            : progress.message;
  const auto add = [&](const std::string& sentence) { summary += " " + sentence; };
  if (progress.queue_summary && !text::trim(*progress.queue_summary).empty()) {
    add(fmt::format("Queue state: {}.", *progress.queue_summary));
  }
  if (progress.request_id) add(fmt::format("Request id: {}.", *progress.request_id));
  // An attempt number takes precedence, and the retry count is told only without one.
  if (progress.attempt) {
    add(progress.max_retries ? fmt::format("Attempt {} of {}.", *progress.attempt, *progress.max_retries)
                             : fmt::format("Attempt {}.", *progress.attempt));
  } else if (progress.retry_count) {
    add(fmt::format("Retry count: {}.", *progress.retry_count));
  }
  if (const auto left = retry_time_left(progress, now)) add(fmt::format("Next retry in about {}.", *left));
  return summary;
}

}  // namespace kelvane::tui
