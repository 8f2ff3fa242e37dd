#include "tui/live_summaries.hpp"

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace kelvane::tui {

bool has_visible_draft_text(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  const std::string head = text::ascii_lower(text::truncate_chars(trimmed, 48));
  for (std::string_view envelope : {"[tool", "<tool", "{\"content\":", "{\"tool_calls\":"}) {
    if (head.starts_with(envelope)) return false;
  }
  return true;
}

bool is_waiting_for_capacity(const LiveProgressState& progress) {
  if (progress.status && text::ascii_lower(*progress.status) == "queued") return true;
  if (progress.milestone == "waiting_for_runnable_node") return true;
  return progress.queue_summary && !text::trim(*progress.queue_summary).empty();
}

std::optional<std::string> retry_time_left(const LiveProgressState& progress,
                                           std::chrono::steady_clock::time_point now) {
  if (!progress.next_delay_ms) return std::nullopt;
  const auto left = std::chrono::milliseconds(*progress.next_delay_ms) - (now - progress.received_at);
  if (left < std::chrono::nanoseconds::zero()) return std::nullopt;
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
  if (progress.attempt) {
    add(progress.max_retries ? fmt::format("Attempt {} of {}.", *progress.attempt, *progress.max_retries)
                             : fmt::format("Attempt {}.", *progress.attempt));
  } else if (progress.retry_count) {
    add(fmt::format("Retry count: {}.", *progress.retry_count));
  }
  if (const auto left = retry_time_left(progress, now)) add(fmt::format("Next retry in about {}.", *left));
  return summary;
}

std::string background_entry_summary(const TranscriptEntry& entry) {
  constexpr std::string_view kInvocation = "Tool invocation (";
  switch (entry.navigator_kind()) {
    case NavigatorKind::ToolInvocation:
      if (entry.title.size() >= 18 && entry.title.starts_with(kInvocation) && entry.title.ends_with(')')) {
        return "invoke " + entry.title.substr(kInvocation.size(), entry.title.size() - kInvocation.size() - 1);
      }
      return entry.title;
    case NavigatorKind::RecursiveCall:
    case NavigatorKind::ConfigurationChange:
    case NavigatorKind::Approval:
      return text::ascii_lower(entry.title);
    case NavigatorKind::ContextHandle:
      return preview_line(entry.body);
    case NavigatorKind::Event: {
      std::string line = preview_line(entry.body);
      return line.empty() ? entry.title : line;
    }
    default:
      return entry.navigator_summary();
  }
}

std::string background_group_summary(const std::vector<TranscriptEntry>& transcript,
                                     const std::vector<std::size_t>& indices) {
  std::vector<std::string> kept;
  for (std::size_t index : indices) {
    if (index >= transcript.size()) continue;
    std::string summary = background_entry_summary(transcript[index]);
    if (!summary.empty()) kept.push_back(std::move(summary));
  }
  if (kept.empty()) return "background updates";
  if (kept.size() == 1) return kept.front();
  std::string text = fmt::format("{} background updates: {}; {}", kept.size(), kept[0], kept[1]);
  if (kept.size() > 2) text += fmt::format("; +{} more", kept.size() - 2);
  return text;
}

}  // namespace kelvane::tui
