/*
 * Rebuilds the transcript of a stored session by visiting its events in order and appending the
 * entries each one stands for. A visitor with one overload per event kind writes into a vector
 * owned by the caller; tool requests, tool results and verification runs go through the shared
 * entry builders. The titles written here are more than labels: the navigator kind, and with it
 * badge, summary and folding, is derived from them. Events that carry a trace mostly pass it on,
 * so that nested entries can show their depth.
 */
#include "tui/transcript/transcript_from_events.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "enums/enum_names.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"
#include "tui/state.hpp"
#include "tui/transcript/entry_builders.hpp"

namespace kelvane::tui {

namespace {

using StoredEvent = session::SessionEvent;
using StoredTrace = std::optional<session::ExecutionTrace>;

std::string join_lines(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

// Title, body and trace are taken by value and moved on, so a caller may hand over temporaries or
// pass an event's fields, which are copied and left unchanged.
TranscriptEntry traced_entry(std::string title, std::string body, StoredTrace trace) {
  TranscriptEntry entry = plain_entry(std::move(title), std::move(body));
  entry.trace = std::move(trace);
  return entry;
}

// The line is written even without a reason, so the body keeps the same number of lines.
std::string reason_line(const std::optional<std::string>& reason) {
  return "Reason: " + (reason ? *reason : std::string("not provided"));
}

std::string repo_profile_body(const std::filesystem::path& repo_root, std::uint64_t workflow_count) {
  return join_lines({repo_root.string(), "Workflow commands: " + std::to_string(workflow_count)});
}

// The two callers word a missing id differently: a full sentence for a request, "Request:
// unavailable" for its outcome.
std::string request_line(const std::optional<std::string>& request_id, std::string_view when_absent) {
  return request_id ? "Request: " + *request_id : std::string(when_absent);
}

// One overload per stored kind; each appends that event's entries.
struct StoredEventEntries {
  // Refers to the vector being built, which must outlive the visitor. The overloads can be const
  // and still append, because constness does not extend to what a reference refers to.
  std::vector<TranscriptEntry>& out;

  // `std::visit` needs a matching overload for every alternative, and there is no catch-all here,
  // so a new stored kind fails to compile until it is given one.
  void operator()(const StoredEvent::UserMessage& e) const {
    out.push_back(traced_entry("You", e.content, e.trace));
  }
  void operator()(const StoredEvent::AssistantMessage& e) const {
    // One event can give two entries, the text before the tool request, or none when the content
    // is blank and no tool was called.
    if (!text::trim(e.content).empty()) out.push_back(traced_entry("Assistant", e.content, e.trace));
    if (!e.tool_calls.empty()) out.push_back(tool_request_entry(e.tool_calls, e.trace));
  }
  void operator()(const StoredEvent::ToolInvocation& e) const {
    TranscriptEntry entry =
        traced_entry("Tool invocation (" + e.name + ")", pretty_json_text(e.arguments), e.trace);
    // Taken from the arguments, so the patch is available on the invocation itself and does not
    // depend on a result having been stored.
    entry.diff = tool_call_diff(e.name, e.arguments);
    out.push_back(std::move(entry));
  }
  void operator()(const StoredEvent::ToolResult& e) const {
    out.push_back(tool_result_entry(e.name, e.success, e.content, e.trace));
  }
  void operator()(const StoredEvent::ToolOutputChunk& e) const {
    // This title matches none of the tool prefixes, so output chunks are classified as plain
    // events and folded with the background entries.
    out.push_back(traced_entry("Tool output (" + e.name + ")", join_lines({e.stream + " stream:", e.content}),
                               e.trace));
  }
  void operator()(const StoredEvent::RecursiveCallStarted& e) const {
    // The ids appear twice: as readable text in the body, where an empty list reads "none", and in
    // `handle_ids`, which links them.
    const std::string handles =
        e.context_handle_ids.empty() ? "none" : text::join(e.context_handle_ids, ", ");
    TranscriptEntry entry = traced_entry(
        "Recursive call started",
        join_lines({"Call: " + e.recursive_call_id, "Mode: " + std::string(session::display_name(e.mode)),
                    "Selected handles: " + handles}),
        e.trace);
    entry.handle_ids = e.context_handle_ids;
    out.push_back(std::move(entry));
  }
  void operator()(const StoredEvent::RecursiveCallFinished& e) const {
    TranscriptEntry entry = traced_entry(
        "Recursive call finished",
        join_lines({"Call: " + e.recursive_call_id, std::string("Status: ") + (e.success ? "ok" : "failed"),
                    "", "Summary: " + e.result_summary}),
        e.trace);
    entry.handle_ids = e.referenced_handle_ids;
    out.push_back(std::move(entry));
  }
  void operator()(const StoredEvent::ContextHandleCreated& e) const {
    TranscriptEntry entry = traced_entry("Context handle",
                                         join_lines({"Created " + e.handle_id, "Kind: " + e.handle_kind,
                                                     "Size: " + std::to_string(e.byte_size) + " bytes"}),
                                         e.trace);
    // The one created handle is linked, so the entry leads to it just as a recursive call leads to
    // the handles it selected.
    entry.handle_ids = {e.handle_id};
    out.push_back(std::move(entry));
  }
  void operator()(const StoredEvent::ModelChanged& e) const {
    // The exact title "Model changed" makes this a configuration change; the mode changes below
    // are recognised by their ending instead.
    out.push_back(plain_entry(
        "Model changed",
        join_lines({"Previous: " + format_current_model_label(e.previous_model, e.previous_display_name),
                    "Current: " + format_current_model_label(e.model, e.display_name)})));
  }
  void operator()(const StoredEvent::InteractionModeChanged& e) const {
    mode_change("Interaction mode changed", e);
  }
  void operator()(const StoredEvent::BusyInputModeChanged& e) const {
    mode_change("Busy input mode changed", e);
  }
  void operator()(const StoredEvent::QueuedPrompt& e) const {
    // Kept apart from "You": a prompt that was only queued counts as a plain event, not as a user
    // message.
    out.push_back(plain_entry("Queued prompt", e.content));
  }
  void operator()(const StoredEvent::MemorySuggested& e) const {
    out.push_back(traced_entry("Memory suggested",
                               join_lines({"Suggestion: " + e.suggestion_id, "Target: " + e.target,
                                           reason_line(e.reason), e.content}),
                               e.trace));
  }
  void operator()(const StoredEvent::MemoryApplied& e) const {
    out.push_back(plain_entry("Memory saved",
                              join_lines({"Memory: " + e.memory_id, "Target: " + e.target, e.content})));
  }
  void operator()(const StoredEvent::MemoryRejected& e) const {
    out.push_back(plain_entry("Memory rejected",
                              join_lines({"Suggestion: " + e.suggestion_id, "Target: " + e.target})));
  }
  void operator()(const StoredEvent::SkillLoaded& e) const {
    out.push_back(traced_entry("Skill loaded", join_lines({e.skill_id, e.title}), e.trace));
  }
  void operator()(const StoredEvent::SkillSuggested& e) const {
    // Unlike the loaded entry, a suggestion also says why it was made, or that no reason was
    // given.
    out.push_back(
        traced_entry("Skill suggested", join_lines({e.skill_id, e.title, reason_line(e.reason)}), e.trace));
  }
  void operator()(const StoredEvent::SkillSaved& e) const {
    out.push_back(plain_entry("Skill saved", join_lines({e.skill_id, e.path.string()})));
  }
  void operator()(const StoredEvent::SkillRejected& e) const {
    out.push_back(plain_entry("Skill rejected", e.skill_id));
  }
  void operator()(const StoredEvent::RunLifecycle& e) const {
    out.push_back(
        plain_entry("Run lifecycle", join_lines({"Run: " + e.run_id, "Status: " + e.status, e.summary})));
  }
  void operator()(const StoredEvent::TurnSummary& e) const {
    // `latest_turn_summary_entry` looks for an entry with this title, so the two strings must stay
    // the same.
    out.push_back(traced_entry("Turn summary", e.detail, e.trace));
  }
  void operator()(const StoredEvent::ApprovalResolved& e) const {
    out.push_back(
        traced_entry(std::string("Approval ") + (e.approved ? "approved" : "denied"), e.detail, e.trace));
  }
  void operator()(const StoredEvent::RepoProfileLoaded& e) const {
    out.push_back(plain_entry("Repo profile loaded", repo_profile_body(e.repo_root, e.workflow_count)));
  }
  void operator()(const StoredEvent::RepoProfileUpdated& e) const {
    out.push_back(plain_entry("Repo profile updated", repo_profile_body(e.repo_root, e.workflow_count)));
  }
  // The verification entry stays untraced, unlike the event.
  void operator()(const StoredEvent::VerificationRun& e) const {
    out.push_back(verification_transcript_entry(e.run));
  }
  void operator()(const StoredEvent::AgenticArtifactCreated& e) const {
    // The artifact's kind becomes part of the title, so the title varies with the stored data.
    out.push_back(plain_entry("Agentic " + e.artifact_kind,
                              join_lines({e.title, "Artifact: " + e.artifact_id, e.summary})));
  }
  void operator()(const StoredEvent::AgenticWorkstreamUpdated& e) const {
    out.push_back(plain_entry("Workstream", join_lines({e.workstream_id, "Status: " + e.status, e.summary})));
  }
  void operator()(const StoredEvent::CancellationRequested& e) const {
    out.push_back(traced_entry(
        "Cancel requested", request_line(e.request_id, "No remote request id was available yet."), e.trace));
  }
  void operator()(const StoredEvent::CancellationResolved& e) const {
    // Success changes only the title; the body has the same two parts either way, the request line
    // and the summary.
    out.push_back(traced_entry(e.success ? "Cancel acknowledged" : "Cancel failed",
                               join_lines({request_line(e.request_id, "Request: unavailable"), e.summary}),
                               e.trace));
  }
  void operator()(const StoredEvent::Error& e) const {
    // The title must be exactly "Error" to get the error kind and its badge, and to stay out of
    // the folded background groups.
    out.push_back(traced_entry("Error", e.message, e.trace));
  }
  void operator()(const StoredEvent::TurnInterrupted& e) const {
    out.push_back(traced_entry(
        "Turn Interrupted", std::to_string(e.interrupted_call_ids.size()) + " orphan tool call(s) repaired",
        e.trace));
  }
  void operator()(const StoredEvent::SessionClosed& e) const {
    out.push_back(plain_entry("Session Closed", e.reason));
  }

 private:
  // Serves both mode events, which have different mode types but the same member names; the
  // overload of `enums::to_string` is chosen by the type.
  template <class ModeChange>
  void mode_change(std::string title, const ModeChange& e) const {
    out.push_back(plain_entry(std::move(title),
                              join_lines({"Previous: " + std::string(enums::to_string(e.previous_mode)),
                                          "Current: " + std::string(enums::to_string(e.mode))})));
  }
};

}  // namespace

// Entries come out in event order, though not one to one: an assistant message may add none, one
// or two. No events give an empty transcript.
std::vector<TranscriptEntry> transcript_from_events(std::span<const session::SessionEvent> events) {
  std::vector<TranscriptEntry> transcript;
  const StoredEventEntries add{transcript};
  for (const session::SessionEvent& event : events) std::visit(add, event.value);
  return transcript;
}

}  // namespace kelvane::tui
