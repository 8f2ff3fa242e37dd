#pragma once
// What a running turn tells its front end while it runs: `RuntimeEvent`, one
// of twenty kinds, and the channel it travels on. Events live in memory only
// (the session log has its own records) and carry no time; the one-shot
// command prints them (`render_cli`), the terminal interface applies them to
// its screen and the daemon stores them as run events.
//
// The channel is unbounded and has many senders; sending never waits, and a
// send into a channel whose receiver is gone drops the event and reports
// nothing, so a turn runs and records its session the same whether or not
// anybody listens.
//
// Every kind but `UserPrompt` carries the trace of the scope that sent it,
// which tells nested recursive scopes apart; in `CancellationRequested`,
// `CancellationResolved` and `Error` the trace may be absent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controller/runtime_event_fwd.hpp"
#include "session/record/event_records.hpp"
#include "task/channel.hpp"

namespace kelvane::controller {

// The kinds, one record each, the trace last; `RuntimeEvent` names them
// (`RuntimeEvent::ToolStarted` ...).
namespace runtime_events {

using Trace = session::ExecutionTrace;
using OptionalTrace = std::optional<session::ExecutionTrace>;
using Text = std::optional<std::string>;
using Texts = std::vector<std::string>;

/// The prompt the turn runs with, after a leading skill word was resolved.
struct UserPrompt {
  std::string prompt;
  bool operator==(const UserPrompt&) const = default;
};
/// A model pass of a scope begins; passes count from 1.
struct ModelRequestStarted {
  std::uint64_t iteration = 0;
  Trace trace;
  bool operator==(const ModelRequestStarted&) const = default;
};
/// A piece of streamed reply text, to append to the live draft.
struct AssistantDelta {
  std::string content;
  Trace trace;
  bool operator==(const AssistantDelta&) const = default;
};
/// The whole draft as it now stands, replacing what the deltas built.
struct AssistantDraftSync {
  std::string content;
  Trace trace;
  bool operator==(const AssistantDraftSync&) const = default;
};
/// The tool names the streamed reply announces (at most the first call's).
struct AssistantToolCalls {
  Texts names;
  Trace trace;
  bool operator==(const AssistantToolCalls&) const = default;
};
/// Progress of the hosted request, or of an agentic run (status "agentic").
struct Progress {
  Text request_id{};
  Text status{};
  Text queue_summary{};
  std::optional<std::uint32_t> retry_count{};
  std::optional<std::uint32_t> attempt{};
  std::optional<std::uint32_t> max_retries{};
  std::optional<std::uint64_t> next_delay_ms{};
  Text milestone{};
  std::string message{};
  Trace trace{};
  bool operator==(const Progress&) const = default;
};
/// The pass is reissued with a repair message; `summary` says why.
struct ProtocolRepair {
  std::string summary;
  Trace trace;
  bool operator==(const ProtocolRepair&) const = default;
};
/// The pass's reply has been appended to the session.
struct AssistantMessageSaved {
  std::string content;
  std::vector<session::ToolCallRecord> tool_calls;
  Text finish_reason;
  Trace trace;
  bool operator==(const AssistantMessageSaved&) const = default;
};
struct ToolStarted {
  std::string call_id;
  std::string name;
  Trace trace;
  bool operator==(const ToolStarted&) const = default;
};
/// `content` is the result text handed to the model.
struct ToolFinished {
  std::string call_id;
  std::string name;
  bool success = false;
  std::string summary;
  std::string content;
  Trace trace;
  bool operator==(const ToolFinished&) const = default;
};
/// A piece of a shell command's output; `stream` is "stdout" or "stderr".
struct ToolOutputChunk {
  std::string call_id;
  std::string name;
  std::string stream;
  std::string content;
  Trace trace;
  bool operator==(const ToolOutputChunk&) const = default;
};
/// Sent before the approver is asked; `summary` is the request's one line.
struct ApprovalRequested {
  std::string call_id;
  std::string name;
  std::string summary;
  Trace trace;
  bool operator==(const ApprovalRequested&) const = default;
};
struct ApprovalResolved {
  std::string call_id;
  std::string name;
  bool approved = false;
  Trace trace;
  bool operator==(const ApprovalResolved&) const = default;
};
/// The user asked to cancel; the hosted request id when one is known.
struct CancellationRequested {
  Text request_id;
  OptionalTrace trace;
  bool operator==(const CancellationRequested&) const = default;
};
struct CancellationResolved {
  Text request_id;
  bool success = false;
  std::string summary;
  OptionalTrace trace;
  bool operator==(const CancellationResolved&) const = default;
};
/// `handle_kind` is the kind's name ("file", "command_output" ...).
struct ContextHandleCreated {
  std::string handle_id;
  std::string handle_kind;
  std::uint64_t byte_size = 0;
  Trace trace;
  bool operator==(const ContextHandleCreated&) const = default;
};
struct RecursiveCallStarted {
  std::string recursive_call_id;
  session::RecursiveCallMode mode = session::RecursiveCallMode::Analysis;
  Texts context_handle_ids;
  Trace trace;
  bool operator==(const RecursiveCallStarted&) const = default;
};
struct RecursiveCallFinished {
  std::string recursive_call_id;
  bool success = false;
  std::string summary;
  Texts referenced_handle_ids;
  Trace trace;
  bool operator==(const RecursiveCallFinished&) const = default;
};
/// The turn ended with a final answer.
struct TurnComplete {
  Text finish_reason;
  Trace trace;
  bool operator==(const TurnComplete&) const = default;
};
/// The turn failed; `message` is the error's outermost message, `causes`
/// the messages of its chain under it, outermost first (the interface shows
/// them as "Caused by: " lines, the command line after the message, each
/// after ": "; the daemon shows the message).
struct Error {
  std::string message;
  OptionalTrace trace;
  Texts causes{};
  bool operator==(const Error&) const = default;
};

}  // namespace runtime_events

struct RuntimeEvent {
  using UserPrompt = runtime_events::UserPrompt;
  using ModelRequestStarted = runtime_events::ModelRequestStarted;
  using AssistantDelta = runtime_events::AssistantDelta;
  using AssistantDraftSync = runtime_events::AssistantDraftSync;
  using AssistantToolCalls = runtime_events::AssistantToolCalls;
  using Progress = runtime_events::Progress;
  using ProtocolRepair = runtime_events::ProtocolRepair;
  using AssistantMessageSaved = runtime_events::AssistantMessageSaved;
  using ToolStarted = runtime_events::ToolStarted;
  using ToolFinished = runtime_events::ToolFinished;
  using ToolOutputChunk = runtime_events::ToolOutputChunk;
  using ApprovalRequested = runtime_events::ApprovalRequested;
  using ApprovalResolved = runtime_events::ApprovalResolved;
  using CancellationRequested = runtime_events::CancellationRequested;
  using CancellationResolved = runtime_events::CancellationResolved;
  using ContextHandleCreated = runtime_events::ContextHandleCreated;
  using RecursiveCallStarted = runtime_events::RecursiveCallStarted;
  using RecursiveCallFinished = runtime_events::RecursiveCallFinished;
  using TurnComplete = runtime_events::TurnComplete;
  using Error = runtime_events::Error;

  /// The kinds in declaration order; the index is the kind's number.
  using Variant =
      std::variant<UserPrompt, ModelRequestStarted, AssistantDelta, AssistantDraftSync, AssistantToolCalls,
                   Progress, ProtocolRepair, AssistantMessageSaved, ToolStarted, ToolFinished,
                   ToolOutputChunk, ApprovalRequested, ApprovalResolved, CancellationRequested,
                   CancellationResolved, ContextHandleCreated, RecursiveCallStarted, RecursiveCallFinished,
                   TurnComplete, Error>;
  static constexpr std::size_t kKindCount = std::variant_size_v<Variant>;

  Variant value;

  RuntimeEvent() = default;
  // Copies, moves and comparisons of the variant are made once, in the
  // source file, rather than in every file that passes an event on.
  RuntimeEvent(const RuntimeEvent& other);
  RuntimeEvent(RuntimeEvent&& other) noexcept;
  RuntimeEvent& operator=(const RuntimeEvent& other);
  RuntimeEvent& operator=(RuntimeEvent&& other) noexcept;
  ~RuntimeEvent();
  // An event is made from its kind implicitly, by constructors made once in
  // the source file too, so that the files that send events do not each
  // make the variant's converting constructor.
  RuntimeEvent(UserPrompt kind);             // NOLINT: implicit on purpose
  RuntimeEvent(ModelRequestStarted kind);    // NOLINT: implicit on purpose
  RuntimeEvent(AssistantDelta kind);         // NOLINT: implicit on purpose
  RuntimeEvent(AssistantDraftSync kind);     // NOLINT: implicit on purpose
  RuntimeEvent(AssistantToolCalls kind);     // NOLINT: implicit on purpose
  RuntimeEvent(Progress kind);               // NOLINT: implicit on purpose
  RuntimeEvent(ProtocolRepair kind);         // NOLINT: implicit on purpose
  RuntimeEvent(AssistantMessageSaved kind);  // NOLINT: implicit on purpose
  RuntimeEvent(ToolStarted kind);            // NOLINT: implicit on purpose
  RuntimeEvent(ToolFinished kind);           // NOLINT: implicit on purpose
  RuntimeEvent(ToolOutputChunk kind);        // NOLINT: implicit on purpose
  RuntimeEvent(ApprovalRequested kind);      // NOLINT: implicit on purpose
  RuntimeEvent(ApprovalResolved kind);       // NOLINT: implicit on purpose
  RuntimeEvent(CancellationRequested kind);  // NOLINT: implicit on purpose
  RuntimeEvent(CancellationResolved kind);   // NOLINT: implicit on purpose
  RuntimeEvent(ContextHandleCreated kind);   // NOLINT: implicit on purpose
  RuntimeEvent(RecursiveCallStarted kind);   // NOLINT: implicit on purpose
  RuntimeEvent(RecursiveCallFinished kind);  // NOLINT: implicit on purpose
  RuntimeEvent(TurnComplete kind);           // NOLINT: implicit on purpose
  RuntimeEvent(Error kind);                  // NOLINT: implicit on purpose

  /// The snake_case name of the kind ("user_prompt", "tool_started" ...).
  std::string_view kind_name() const;
  /// The trace of the scope that sent the event; null for `UserPrompt` and
  /// for a kind whose optional trace is absent.
  const session::ExecutionTrace* trace() const;

  /// The line the one-shot command prints for the event (without a line
  /// end), or none: streamed deltas and draft syncs print nothing, nor does
  /// a saved assistant message that is only white space. Lines of a
  /// recursive child scope start with "[d{depth} {call id}] ".
  std::optional<std::string> render_cli() const;

  bool operator==(const RuntimeEvent&) const;
};

/// The kind names in declaration order.
const std::array<std::string_view, RuntimeEvent::kKindCount>& runtime_event_kind_names();

using RuntimeEventReceiver = task::Receiver<RuntimeEvent>;

/// A new open event channel.
std::pair<RuntimeEventSender, RuntimeEventReceiver> runtime_event_channel();

}  // namespace kelvane::controller

// The event channel's code is made once, in the source file, rather than in
// every file that sends, receives or copies a sender.
namespace kelvane::task {
extern template class Sender<controller::RuntimeEvent>;
extern template class Receiver<controller::RuntimeEvent>;

}  // namespace kelvane::task
