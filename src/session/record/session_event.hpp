#pragma once
// One thing that happened in a session, as kept in its "events.jsonl": one
// compact JSON object per line, "kind" first, then "at" and the kind's fields
// in declaration order; optional members are left out, never null.
//
// Reading is stricter about values and looser about shape than writing: the
// "kind" may stand anywhere, undeclared keys are skipped, optional keys may
// be left out or null, and an array of the kind followed by the field values
// is accepted. A line that cannot be read gives an error value; the caller
// decides whether to skip it.
//
// A new kind: its struct, its place in the `SessionEvent` variant and its
// constructor there, its name in `kKindNames` at the same position, its
// constructor's body and its field table (`KELVANE_EVENT_KIND`) in
// session_event.cpp; then the visitors that name
// every kind (controller/session_summary.cpp,
// tui/transcript/transcript_from_events.cpp) and, as it should appear,
// session/store/chat_history.cpp, session/store/transcript.cpp and
// state/session_event_index.cpp. Tests: tests/session/record/.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/modes.hpp"
#include "protocol/protocol_recovery.hpp"
#include "session/record/event_records.hpp"
#include "session/record/verification_run.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {

// The kinds of event, one record each, "at" first; `SessionEvent` names them
// (`SessionEvent::UserMessage` ...).
namespace event_kinds {

using Time = time::Timestamp;
using Trace = std::optional<ExecutionTrace>;
using Text = std::optional<std::string>;
using Ids = std::vector<std::string>;

struct UserMessage {
  Time at{};
  std::string content;
  Trace trace;
  bool operator==(const UserMessage&) const = default;
};
struct AssistantMessage {
  Time at{};
  std::string content;
  std::vector<ToolCallRecord> tool_calls;
  std::vector<protocol::ProtocolRecoveryEvent> protocol_recoveries;
  Text finish_reason;
  Trace trace;
  bool operator==(const AssistantMessage&) const = default;
};
struct ToolInvocation {
  Time at{};
  std::string call_id;
  std::string name;
  json::Data arguments;
  Trace trace;
  bool operator==(const ToolInvocation&) const = default;
};
struct ToolResult {
  Time at{};
  std::string call_id;
  std::string name;
  bool success = false;
  std::string content;
  Trace trace;
  bool operator==(const ToolResult&) const = default;
};
struct ToolOutputChunk {
  Time at{};
  std::string call_id;
  std::string name;
  std::string stream;
  std::string content;
  Trace trace;
  bool operator==(const ToolOutputChunk&) const = default;
};
struct RecursiveCallStarted {
  Time at{};
  std::string recursive_call_id;
  Text parent_recursive_call_id;
  std::uint8_t recursive_depth = 0;
  RecursiveCallMode mode = RecursiveCallMode::Analysis;
  std::string query;
  Ids context_handle_ids;
  ExecutionTrace trace;
  bool operator==(const RecursiveCallStarted&) const = default;
};
struct RecursiveCallFinished {
  Time at{};
  std::string recursive_call_id;
  Text parent_recursive_call_id;
  std::uint8_t recursive_depth = 0;
  bool success = false;
  std::string result_summary;
  Ids referenced_handle_ids;
  RecursiveBudgetUsage budget_used;
  ExecutionTrace trace;
  bool operator==(const RecursiveCallFinished&) const = default;
};
struct ContextHandleCreated {
  Time at{};
  std::string handle_id;
  /// The name of a `context::ContextHandleKind`, held as given.
  std::string handle_kind;
  std::uint64_t byte_size = 0;
  Ids parent_handle_ids;
  Text parent_recursive_call_id;
  ExecutionTrace trace;
  bool operator==(const ContextHandleCreated&) const = default;
};
struct ModelChanged {
  Time at{};
  std::string previous_model;
  Text previous_display_name;
  std::string model;
  Text display_name;
  bool operator==(const ModelChanged&) const = default;
};
struct InteractionModeChanged {
  Time at{};
  config::InteractionMode previous_mode{};
  config::InteractionMode mode{};
  bool operator==(const InteractionModeChanged&) const = default;
};
struct BusyInputModeChanged {
  Time at{};
  config::BusyInputMode previous_mode{};
  config::BusyInputMode mode{};
  bool operator==(const BusyInputModeChanged&) const = default;
};
struct QueuedPrompt {
  Time at{};
  std::string content;
  bool operator==(const QueuedPrompt&) const = default;
};
struct MemorySuggested {
  Time at{};
  std::string suggestion_id;
  std::string target;
  std::string content;
  Text reason;
  Trace trace;
  bool operator==(const MemorySuggested&) const = default;
};
struct MemoryApplied {
  Time at{};
  std::string memory_id;
  std::string target;
  std::string content;
  bool operator==(const MemoryApplied&) const = default;
};
struct MemoryRejected {
  Time at{};
  std::string suggestion_id;
  std::string target;
  bool operator==(const MemoryRejected&) const = default;
};
struct SkillLoaded {
  Time at{};
  std::string skill_id;
  std::string title;
  Trace trace;
  bool operator==(const SkillLoaded&) const = default;
};
struct SkillSuggested {
  Time at{};
  std::string skill_id;
  std::string title;
  std::string content;
  Text reason;
  Trace trace;
  bool operator==(const SkillSuggested&) const = default;
};
struct SkillSaved {
  Time at{};
  std::string skill_id;
  std::filesystem::path path;
  bool operator==(const SkillSaved&) const = default;
};
struct SkillRejected {
  Time at{};
  std::string skill_id;
  bool operator==(const SkillRejected&) const = default;
};
struct RunLifecycle {
  Time at{};
  std::string run_id;
  std::string status;
  std::string summary;
  bool operator==(const RunLifecycle&) const = default;
};
struct TurnSummary {
  Time at{};
  std::string status;
  std::string detail;
  Trace trace;
  bool operator==(const TurnSummary&) const = default;
};
struct ApprovalResolved {
  Time at{};
  std::string call_id;
  std::string name;
  bool approved = false;
  std::string detail;
  Trace trace;
  bool operator==(const ApprovalResolved&) const = default;
};
struct RepoProfileLoaded {
  Time at{};
  std::filesystem::path repo_root;
  std::string repo_id;
  std::uint64_t workflow_count = 0;
  bool operator==(const RepoProfileLoaded&) const = default;
};
struct RepoProfileUpdated {
  Time at{};
  std::filesystem::path repo_root;
  std::string repo_id;
  std::uint64_t workflow_count = 0;
  bool operator==(const RepoProfileUpdated&) const = default;
};
struct VerificationRun {
  Time at{};
  repo_profile::VerificationRun run;
  Trace trace;
  bool operator==(const VerificationRun&) const = default;
};
struct AgenticArtifactCreated {
  Time at{};
  std::string artifact_id;
  std::string artifact_kind;
  std::string title;
  std::string summary;
  bool operator==(const AgenticArtifactCreated&) const = default;
};
struct AgenticWorkstreamUpdated {
  Time at{};
  std::string workstream_id;
  std::string status;
  std::string summary;
  bool operator==(const AgenticWorkstreamUpdated&) const = default;
};
struct CancellationRequested {
  Time at{};
  Text request_id;
  Trace trace;
  bool operator==(const CancellationRequested&) const = default;
};
struct CancellationResolved {
  Time at{};
  bool success = false;
  std::string summary;
  Text request_id;
  Trace trace;
  bool operator==(const CancellationResolved&) const = default;
};
struct Error {
  Time at{};
  std::string message;
  Trace trace;
  bool operator==(const Error&) const = default;
};
struct TurnInterrupted {
  Time at{};
  Ids interrupted_call_ids;
  Trace trace;
  bool operator==(const TurnInterrupted&) const = default;
};
struct SessionClosed {
  Time at{};
  std::string reason;
  bool operator==(const SessionClosed&) const = default;
};

}  // namespace event_kinds

struct SessionEvent {
  using Time = time::Timestamp;
  using UserMessage = event_kinds::UserMessage;
  using AssistantMessage = event_kinds::AssistantMessage;
  using ToolInvocation = event_kinds::ToolInvocation;
  using ToolResult = event_kinds::ToolResult;
  using ToolOutputChunk = event_kinds::ToolOutputChunk;
  using RecursiveCallStarted = event_kinds::RecursiveCallStarted;
  using RecursiveCallFinished = event_kinds::RecursiveCallFinished;
  using ContextHandleCreated = event_kinds::ContextHandleCreated;
  using ModelChanged = event_kinds::ModelChanged;
  using InteractionModeChanged = event_kinds::InteractionModeChanged;
  using BusyInputModeChanged = event_kinds::BusyInputModeChanged;
  using QueuedPrompt = event_kinds::QueuedPrompt;
  using MemorySuggested = event_kinds::MemorySuggested;
  using MemoryApplied = event_kinds::MemoryApplied;
  using MemoryRejected = event_kinds::MemoryRejected;
  using SkillLoaded = event_kinds::SkillLoaded;
  using SkillSuggested = event_kinds::SkillSuggested;
  using SkillSaved = event_kinds::SkillSaved;
  using SkillRejected = event_kinds::SkillRejected;
  using RunLifecycle = event_kinds::RunLifecycle;
  using TurnSummary = event_kinds::TurnSummary;
  using ApprovalResolved = event_kinds::ApprovalResolved;
  using RepoProfileLoaded = event_kinds::RepoProfileLoaded;
  using RepoProfileUpdated = event_kinds::RepoProfileUpdated;
  using VerificationRun = event_kinds::VerificationRun;
  using AgenticArtifactCreated = event_kinds::AgenticArtifactCreated;
  using AgenticWorkstreamUpdated = event_kinds::AgenticWorkstreamUpdated;
  using CancellationRequested = event_kinds::CancellationRequested;
  using CancellationResolved = event_kinds::CancellationResolved;
  using Error = event_kinds::Error;
  using TurnInterrupted = event_kinds::TurnInterrupted;
  using SessionClosed = event_kinds::SessionClosed;

  /// The kinds in declaration order; the index is the kind's index.
  using Variant =
      std::variant<UserMessage, AssistantMessage, ToolInvocation, ToolResult, ToolOutputChunk,
                   RecursiveCallStarted, RecursiveCallFinished, ContextHandleCreated, ModelChanged,
                   InteractionModeChanged, BusyInputModeChanged, QueuedPrompt, MemorySuggested, MemoryApplied,
                   MemoryRejected, SkillLoaded, SkillSuggested, SkillSaved, SkillRejected, RunLifecycle,
                   TurnSummary, ApprovalResolved, RepoProfileLoaded, RepoProfileUpdated, VerificationRun,
                   AgenticArtifactCreated, AgenticWorkstreamUpdated, CancellationRequested,
                   CancellationResolved, Error, TurnInterrupted, SessionClosed>;
  static constexpr std::size_t kKindCount = std::variant_size_v<Variant>;

  Variant value;

  SessionEvent() = default;
  // Copies, moves and comparisons of the variant are made once, in the
  // source file, rather than in every file that passes an event on.
  SessionEvent(const SessionEvent& other);
  SessionEvent(SessionEvent&& other) noexcept;
  SessionEvent& operator=(const SessionEvent& other);
  SessionEvent& operator=(SessionEvent&& other) noexcept;
  ~SessionEvent();
  // One constructor per kind, each made once in the source file rather than
  // in every file that records an event. Implicit on purpose, so that a kind
  // is passed wherever an event is taken.
  SessionEvent(UserMessage kind);
  SessionEvent(AssistantMessage kind);
  SessionEvent(ToolInvocation kind);
  SessionEvent(ToolResult kind);
  SessionEvent(ToolOutputChunk kind);
  SessionEvent(RecursiveCallStarted kind);
  SessionEvent(RecursiveCallFinished kind);
  SessionEvent(ContextHandleCreated kind);
  SessionEvent(ModelChanged kind);
  SessionEvent(InteractionModeChanged kind);
  SessionEvent(BusyInputModeChanged kind);
  SessionEvent(QueuedPrompt kind);
  SessionEvent(MemorySuggested kind);
  SessionEvent(MemoryApplied kind);
  SessionEvent(MemoryRejected kind);
  SessionEvent(SkillLoaded kind);
  SessionEvent(SkillSuggested kind);
  SessionEvent(SkillSaved kind);
  SessionEvent(SkillRejected kind);
  SessionEvent(RunLifecycle kind);
  SessionEvent(TurnSummary kind);
  SessionEvent(ApprovalResolved kind);
  SessionEvent(RepoProfileLoaded kind);
  SessionEvent(RepoProfileUpdated kind);
  SessionEvent(VerificationRun kind);
  SessionEvent(AgenticArtifactCreated kind);
  SessionEvent(AgenticWorkstreamUpdated kind);
  SessionEvent(CancellationRequested kind);
  SessionEvent(CancellationResolved kind);
  SessionEvent(Error kind);
  SessionEvent(TurnInterrupted kind);
  SessionEvent(SessionClosed kind);

  /// The snake_case name written as "kind" ("user_message" ...).
  std::string_view kind_name() const;
  /// The "at" of the event, whatever its kind.
  Time timestamp() const;
  /// Where the event stands in the tree of recursive calls: null for a kind
  /// that carries no trace, or an event recorded without one.
  const ExecutionTrace* trace() const;

  /// The compact JSON text (no line end). Throws `kelvane::Error` with
  /// "path contains invalid UTF-8 characters" for a path that cannot be
  /// written.
  std::string to_json_text() const;
  /// Appends the compact JSON text to `out`; on failure `out` is left as it
  /// was.
  void append_json_text(std::string& out) const;
  /// The JSON-value form: the same members, objects ordered by key.
  nlohmann::json to_json_value() const;

  bool operator==(const SessionEvent&) const;
};

/// The result of reading one event: the event, or the message of the first
/// fault found.
struct EventReadResult {
  std::optional<SessionEvent> event;
  std::string error;
  explicit operator bool() const { return event.has_value(); }
};

/// Reads one line of "events.jsonl" (without its line end). Faults found
/// while the text itself is read (syntax, a top-level value of the wrong
/// shape, any fault of "kind", trailing characters) carry
/// " at line L column C"; faults of the fields carry no position.
EventReadResult read_session_event(std::string_view line);
/// Reads an event from an already parsed JSON value (a pulled payload).
EventReadResult read_session_event_value(const nlohmann::json& value);

}  // namespace kelvane::session
