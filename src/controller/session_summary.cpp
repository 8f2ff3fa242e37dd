/*
 * Turns session events into short text, one entry per event, and cuts long text to a character
 * limit. `summarize_session_events` takes the newest events, lets `std::visit` pick the
 * `SummaryLine` overload for each payload, and passes the wording through `truncate_for_summary`
 * before joining. Nothing is kept between calls: the output depends on the arguments and the fixed
 * cap alone.
 */
#include "controller/session_summary.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "enums/enum_names.hpp"
#include "text/unicode.hpp"

namespace kelvane::controller {

namespace {

std::string_view ok_when(bool success) { return success ? "ok" : "failed"; }

// The summary line of each kind; time stamps, traces, ids of results,
// arguments, previous values and reasons are left out.
struct SummaryLine {
  using E = session::SessionEvent;

  // `std::visit` needs a result for every alternative of the event variant, and there is no
  // catch-all overload here, so a new event kind must get its own before this compiles.
  std::string operator()(const E::UserMessage& e) const { return "User: " + e.content; }
  std::string operator()(const E::AssistantMessage& e) const { return "Assistant: " + e.content; }
  std::string operator()(const E::ToolInvocation& e) const { return "Tool invocation: " + e.name; }
  std::string operator()(const E::ToolResult& e) const {
    return fmt::format("Tool result: {} ({})", e.name, ok_when(e.success));
  }
  std::string operator()(const E::ToolOutputChunk& e) const {
    return fmt::format("Tool output: {} {} {}", e.name, e.stream, e.content);
  }
  std::string operator()(const E::RecursiveCallStarted& e) const {
    return fmt::format("Recursive call started: {} ({})", e.recursive_call_id, session::display_name(e.mode));
  }
  std::string operator()(const E::RecursiveCallFinished& e) const {
    return fmt::format("Recursive call finished: {} ({})", e.recursive_call_id, e.result_summary);
  }
  std::string operator()(const E::ContextHandleCreated& e) const {
    return fmt::format("Context handle created: {} ({})", e.handle_id, e.handle_kind);
  }
  std::string operator()(const E::ModelChanged& e) const { return "Model changed: " + e.model; }
  std::string operator()(const E::InteractionModeChanged& e) const {
    return fmt::format("Interaction mode changed: {}", enums::to_string(e.mode));
  }
  std::string operator()(const E::BusyInputModeChanged& e) const {
    return fmt::format("Busy input mode changed: {}", enums::to_string(e.mode));
  }
  std::string operator()(const E::QueuedPrompt& e) const { return "Queued prompt: " + e.content; }
  std::string operator()(const E::MemorySuggested& e) const {
    return fmt::format("Memory suggested for {}: {}", e.target, e.content);
  }
  std::string operator()(const E::MemoryApplied& e) const {
    return fmt::format("Memory saved for {}: {}", e.target, e.content);
  }
  std::string operator()(const E::MemoryRejected& e) const {
    return "Memory suggestion rejected for " + e.target;
  }
  std::string operator()(const E::SkillLoaded& e) const { return "Skill loaded: " + e.skill_id; }
  std::string operator()(const E::SkillSuggested& e) const { return "Skill suggested: " + e.skill_id; }
  std::string operator()(const E::SkillSaved& e) const { return "Skill saved: " + e.skill_id; }
  std::string operator()(const E::SkillRejected& e) const { return "Skill rejected: " + e.skill_id; }
  std::string operator()(const E::RunLifecycle& e) const {
    return fmt::format("Run {} {}: {}", e.run_id, e.status, e.summary);
  }
  std::string operator()(const E::TurnSummary& e) const { return "Turn summary: " + e.status; }
  std::string operator()(const E::ApprovalResolved& e) const {
    return fmt::format("Approval {}: {}", e.approved ? "approved" : "denied", e.name);
  }
  std::string operator()(const E::RepoProfileLoaded& e) const {
    return fmt::format("Repo profile loaded: {} workflow command(s)", e.workflow_count);
  }
  std::string operator()(const E::RepoProfileUpdated& e) const {
    return fmt::format("Repo profile updated: {} workflow command(s)", e.workflow_count);
  }
  std::string operator()(const E::VerificationRun& e) const {
    return fmt::format("Verification {}: {}", e.run.success ? "passed" : "failed", e.run.command);
  }
  std::string operator()(const E::AgenticArtifactCreated& e) const {
    return fmt::format("Agentic artifact {} {}: {}", e.artifact_kind, e.title, e.summary);
  }
  std::string operator()(const E::AgenticWorkstreamUpdated& e) const {
    return fmt::format("Agentic workstream {} {}: {}", e.workstream_id, e.status, e.summary);
  }
  std::string operator()(const E::CancellationRequested& e) const {
    // A request without an id still gets a full line, since the fallback words take the id's
    // place.
    return "Cancellation requested: " + e.request_id.value_or("request id unavailable");
  }
  std::string operator()(const E::CancellationResolved& e) const {
    return fmt::format("Cancellation {}: {}", e.success ? "acknowledged" : "failed", e.summary);
  }
  std::string operator()(const E::Error& e) const { return "Error: " + e.message; }
  std::string operator()(const E::TurnInterrupted& e) const {
    // The ids are counted, not listed: two interrupted calls give "Turn interrupted (2 orphan tool
    // calls)".
    return fmt::format("Turn interrupted ({} orphan tool calls)", e.interrupted_call_ids.size());
  }
  std::string operator()(const E::SessionClosed& e) const { return "Session closed: " + e.reason; }
};

}  // namespace

// The limit counts characters, not bytes: the ellipsis alone is three bytes in UTF-8, so the
// result may hold more than `max_chars` bytes.
std::string truncate_for_summary(std::string_view text, std::size_t max_chars) {
  if (text::char_count(text) <= max_chars) return std::string(text);
  // The ellipsis takes one place of the limit: at 240, a text of 300 characters keeps 239. The
  // zero check matters because `std::size_t` is unsigned, and 0 - 1 would wrap to a huge count
  // that keeps the whole text.
  std::string out(text::truncate_chars(text, max_chars == 0 ? 0 : max_chars - 1));
  out += "\u2026";
  return out;
}

std::string summarize_session_events(std::span<const session::SessionEvent> events, std::size_t max_events) {
  // `last` requires a count no larger than the span, so the minimum keeps a limit of 16 valid for
  // 5 events, which are then all taken. A limit of 0 gives an empty span and an empty result.
  const auto recent = events.last(std::min(max_events, events.size()));
  std::string out;
  for (const auto& event : recent) {
    // `event` refers to the element in the span itself, so its address equals `data()` only for
    // the first one. The break goes before each later line, leaving none at the end.
    if (&event != recent.data()) out += '\n';
    // The prefix counts towards the cap: "User: " is 6 characters, so a long message keeps 233 of
    // its own before the ellipsis.
    out += truncate_for_summary(std::visit(SummaryLine{}, event.value), kSummaryLineChars);
  }
  return out;
}

}  // namespace kelvane::controller
