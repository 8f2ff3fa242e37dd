#pragma once
// The plain records the interface state holds: turn stage, live progress,
// approvals, composer completion (completion_records.hpp) and the pickers.
// What they mean in use is told where they are changed; here are only their
// fields.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_request.hpp"
#include "client/stream_progress.hpp"
#include "protocol/model_catalog.hpp"
#include "session/record/session_metadata.hpp"
#include "task/oneshot.hpp"
#include "tui/completion_records.hpp"

namespace kelvane::tui {

/// The stage of the running turn, in display order.
enum class TurnStage : std::uint8_t { Idle, Queued, Running, Tooling, Finalizing, Completed, Failed };

/// "idle", "queued", ... "failed".
std::string_view turn_stage_label(TurnStage stage);
/// "Turn stage: {label}" for the stages written as entries (Queued to
/// Finalizing); nothing for Idle, Completed and Failed.
std::optional<std::string> turn_stage_entry_title(TurnStage stage);

/// The latest progress report of the hosted service for the running
/// request (the fields of the service's progress notice), and when it was
/// applied; replaced whole by the next report.
struct LiveProgressState : client::StreamProgress {
  /// `next_delay_ms` counts from here.
  std::chrono::steady_clock::time_point received_at{};

  /// Whether the request waits for the service to find capacity (status
  /// "queued" in any case, the runnable-node milestone, or a queue summary
  /// with visible text), rather than reporting progress of its own.
  bool is_waiting_for_capacity() const;
};

/// An approval request as it arrives from a turn, with the one-shot channel
/// that carries the answer (true = approve).
struct ApprovalEnvelope {
  approval::ApprovalRequest request;
  task::OneshotSender<bool> responder;
};

/// The highlighted button of the approval dialog.
enum class ApprovalButton : std::uint8_t { Approve, Deny };

/// An approval held by the interface, shown or waiting to be shown.
struct PendingApproval {
  approval::ApprovalRequest request;
  task::OneshotSender<bool> responder;
  ApprovalButton selected = ApprovalButton::Approve;
  /// How far the dialog's body is scrolled, in wrapped rows.
  std::uint16_t scroll = 0;

  /// Takes over the envelope; Approve starts highlighted.
  static PendingApproval from_envelope(ApprovalEnvelope envelope);
};

struct ModelPickerState {
  /// As typed.
  std::string filter;
  /// A copy of the interface's catalogue, sorted when the picker opens.
  std::vector<protocol::ModelSummary> models;
  /// Position of the highlighted row in the filtered list.
  std::size_t selected = 0;

  /// The models whose "{id} {display name}" holds the filter (ASCII case
  /// folded, not trimmed), in list order; all of them for an empty filter.
  std::vector<const protocol::ModelSummary*> filtered_models() const;
};

struct SessionPickerState {
  /// As typed.
  std::string filter;
  /// The saved sessions, sorted when the picker opens.
  std::vector<session::SessionMetadata> sessions;
  /// Position of the highlighted row in the filtered list.
  std::size_t selected = 0;

  /// The sessions whose "{id} {title} {cwd}" holds the filter, matched as
  /// for the models, in list order.
  std::vector<const session::SessionMetadata*> filtered_sessions() const;
};

}  // namespace kelvane::tui
