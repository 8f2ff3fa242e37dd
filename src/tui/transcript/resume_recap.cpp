/*
 * Condenses stored session events and transcript entries into short plain texts. The recap scans
 * the events several times, mostly from the newest backwards, because it wants the latest
 * messages, verification and ending; the audit text needs one forward pass that sorts events into
 * lists. The background summaries work on finished entries instead: the group text asks for each
 * entry's one-line summary and shows the first two. Nothing is modified, and the results own their
 * text.
 */
#include "tui/transcript/resume_recap.hpp"

#include <algorithm>
#include <utility>

#include "app/support/turn_summary.hpp"
#include "session/record/session_event.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace kelvane::tui {

namespace {

using RecapEvent = session::SessionEvent;

constexpr std::size_t kRecapRootMessages = 8;
// The kept part plus "..." makes 180 characters, the longest text that stays whole: 180 characters
// are returned as they are, while 181 become 177 + 3 = 180.
constexpr std::size_t kSummaryLineCutFrom = 181;
constexpr std::size_t kSummaryLineKept = 177;

// A missing trace and a trace without a depth both count as root, so only a depth above 0 excludes
// a message.
bool is_root_trace(const std::optional<session::ExecutionTrace>& trace) {
  return !trace || trace->recursive_depth.value_or(0) == 0;
}

// "User: …" or "Assistant: …" for a message of the root scope.
std::optional<std::string> root_message_line(const RecapEvent& event) {
  if (const auto* user = std::get_if<RecapEvent::UserMessage>(&event.value)) {
    if (is_root_trace(user->trace)) return "User: " + truncate_summary_line(user->content);
  } else if (const auto* assistant = std::get_if<RecapEvent::AssistantMessage>(&event.value)) {
    // An assistant message may hold tool calls and no text; skipping it keeps a blank line from
    // using up one of the eight places.
    if (!text::trim(assistant->content).empty() && is_root_trace(assistant->trace)) {
      return "Assistant: " + truncate_summary_line(assistant->content);
    }
  }
  return std::nullopt;
}

// Of closings and interruptions, the newest event decides: a session closed after an interrupted
// turn reports the closing alone. Without either there is no line.
std::optional<std::string> interruption_line(std::span<const RecapEvent> events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* closed = std::get_if<RecapEvent::SessionClosed>(&it->value))
      return "session closed: " + closed->reason;
    if (const auto* interrupted = std::get_if<RecapEvent::TurnInterrupted>(&it->value)) {
      return "last turn was interrupted (" + std::to_string(interrupted->interrupted_call_ids.size()) +
             " orphan call(s))";
    }
  }
  return std::nullopt;
}

// Errors newer than the last turn that stopped or completed, newest first.
std::vector<std::string> unresolved_errors(std::span<const RecapEvent> events) {
  std::vector<std::string> errors;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* summary = std::get_if<RecapEvent::TurnSummary>(&it->value)) {
      if (summary->status.find("stop") != std::string::npos ||
          summary->status.find("complete") != std::string::npos) {
        break;
      }
    } else if (const auto* error = std::get_if<RecapEvent::Error>(&it->value)) {
      // Summaries with another status do not end the walk, so errors from several turns can be
      // gathered here.
      errors.push_back(truncate_summary_line(error->message));
    }
  }
  return errors;
}

// `Kind` is one alternative of the event variant; the count runs over the whole span.
template <class Kind>
std::size_t count_of(std::span<const RecapEvent> events) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const RecapEvent& e) {
    return std::holds_alternative<Kind>(e.value);
  }));
}

}  // namespace

std::string truncate_summary_line(std::string_view text) {
  std::string joined;
  for (const std::string_view word : text::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // The length is measured after white space is collapsed, and in characters rather than bytes, so
  // that multi-byte text is not cut early or in the middle of a character.
  if (text::char_count(joined) < kSummaryLineCutFrom) return joined;
  return std::string(text::truncate_chars(joined, kSummaryLineKept)) + "...";
}

std::optional<std::string> resume_recap_from_events(std::span<const session::SessionEvent> events) {
  if (events.empty()) return std::nullopt;

  std::vector<std::string> messages;
  // The limit counts lines that were kept, not events looked at, so the walk goes past tool and
  // nested events until eight messages are found or the events run out.
  for (auto it = events.rbegin(); it != events.rend() && messages.size() < kRecapRootMessages; ++it) {
    if (auto line = root_message_line(*it)) messages.push_back(std::move(*line));
  }
  // The messages were gathered newest first; the recap lists them in the order they were said.
  std::reverse(messages.begin(), messages.end());

  std::string verification = "no verification recorded";
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* run = std::get_if<RecapEvent::VerificationRun>(&it->value)) {
      verification =
          std::string(run->run.success ? "last verification passed: " : "last verification failed: ") +
          run->run.command;
      // The first run met from the end is the latest; older ones must not overwrite it.
      break;
    }
  }

  std::string recap = "Recent root exchange(s): " + std::to_string(messages.size());
  recap += "\nTool calls recorded: " + std::to_string(count_of<RecapEvent::ToolInvocation>(events));
  recap += "\nVerification: " + verification;
  if (const auto interruption = interruption_line(events)) recap += "\nInterruption: " + *interruption;
  // Independent of the interruption line: with neither a closing nor an interruption recorded,
  // that line is missing but this status still appears.
  if (count_of<RecapEvent::SessionClosed>(events) == 0)
    recap += "\nSession status: did not close cleanly (possible crash)";
  const std::vector<std::string> errors = unresolved_errors(events);
  if (errors.empty()) {
    recap += "\nUnresolved errors: none detected";
  } else {
    recap += "\nUnresolved errors:";
    for (const std::string& error : errors) recap += "\n- " + error;
  }
  if (!messages.empty()) {
    recap += "\n\nLast root messages:";
    for (const std::string& message : messages) recap += "\n- " + message;
  }
  return recap;
}

std::string audit_text_from_events(std::span<const session::SessionEvent> events) {
  std::size_t prompts = 0;
  std::vector<std::string> approvals;
  std::vector<std::string> cancellations;
  std::vector<std::string> verifications;
  std::vector<std::string> errors;
  // Points into the caller's events, which outlive the call, so the detail is copied only once,
  // into the final text.
  const std::string* latest_summary = nullptr;
  for (const RecapEvent& event : events) {
    if (std::holds_alternative<RecapEvent::UserMessage>(event.value)) {
      ++prompts;
    } else if (const auto* approval = std::get_if<RecapEvent::ApprovalResolved>(&event.value)) {
      approvals.push_back(std::string(approval->approved ? "approved " : "denied ") + approval->name);
    } else if (const auto* cancel = std::get_if<RecapEvent::CancellationResolved>(&event.value)) {
      cancellations.push_back(std::string(cancel->success ? "acknowledged: " : "failed: ") + cancel->summary);
    } else if (const auto* run = std::get_if<RecapEvent::VerificationRun>(&event.value)) {
      verifications.push_back(std::string(run->run.success ? "passed " : "failed ") + run->run.command);
    } else if (const auto* error = std::get_if<RecapEvent::Error>(&event.value)) {
      errors.push_back(error->message);
    } else if (const auto* summary = std::get_if<RecapEvent::TurnSummary>(&event.value)) {
      // Overwritten by each later summary, so the newest one remains after the forward pass.
      latest_summary = &summary->detail;
    }
  }
  std::string text = "Prompts: " + std::to_string(prompts);
  text += "\nApprovals: " + app::format_summary_items(approvals, 8);
  text += "\nCancellations: " + app::format_summary_items(cancellations, 4);
  text += "\nVerification: " + app::format_summary_items(verifications, 8);
  text += "\nErrors: " + app::format_summary_items(errors, 4);
  if (latest_summary) text += "\nLatest summary:\n" + *latest_summary;
  return text;
}

// Background kinds are worded here without the depth prefix that `navigator_summary` adds; the
// other kinds fall through to that method.
std::string background_entry_summary(const TranscriptEntry& entry) {
  constexpr std::string_view kInvocationOpen = "Tool invocation (";
  switch (entry.navigator_kind()) {
    case NavigatorKind::ToolInvocation: {
      const std::string_view title = entry.title;
      // Both ends are checked before the name is cut out. "Tool invocation (ls)" has 20 bytes and
      // the opening 17, so 20 - 17 - 1 = 2 bytes remain and the text is "invoke ls". A title
      // without the closing parenthesis is shown whole.
      if (title.size() > kInvocationOpen.size() && title.starts_with(kInvocationOpen) &&
          title.ends_with(')')) {
        return "invoke " +
               std::string(title.substr(kInvocationOpen.size(), title.size() - kInvocationOpen.size() - 1));
      }
      return entry.title;
    }
    case NavigatorKind::RecursiveCall:
    case NavigatorKind::ConfigurationChange:
    case NavigatorKind::Approval:
      return text::ascii_lower(entry.title);
    case NavigatorKind::ContextHandle:
      return preview_line(entry.body);
    case NavigatorKind::Event: {
      std::string first = preview_line(entry.body);
      // An event with a blank first body line still gets a text, namely its title.
      return first.empty() ? entry.title : first;
    }
    default:
      return entry.navigator_summary();
  }
}

std::string background_group_summary(const std::vector<TranscriptEntry>& transcript,
                                     const std::vector<std::size_t>& indices) {
  std::vector<std::string> kept;
  for (const std::size_t index : indices) {
    if (index >= transcript.size()) continue;
    std::string summary = background_entry_summary(transcript[index]);
    if (!summary.empty()) kept.push_back(std::move(summary));
  }
  // Reached when every position was outside the transcript or had an empty summary; a folded row
  // still needs some text.
  if (kept.empty()) return "background updates";
  if (kept.size() == 1) return kept.front();
  // The count is of kept summaries, not of `indices`. Three kept ones A, B and C give "3
  // background updates: A; B; +1 more".
  std::string text = std::to_string(kept.size()) + " background updates: " + kept[0] + "; " + kept[1];
  if (kept.size() > 2) text += "; +" + std::to_string(kept.size() - 2) + " more";
  return text;
}

}  // namespace kelvane::tui
