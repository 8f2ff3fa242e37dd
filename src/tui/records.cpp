#include "tui/records.hpp"

#include <array>
#include <utility>

namespace kelvane::tui {

std::string_view turn_stage_label(TurnStage stage) {
  static constexpr std::array<std::string_view, 7> kLabels{"idle",       "queued",    "running", "tooling",
                                                           "finalizing", "completed", "failed"};
  return kLabels[static_cast<std::size_t>(stage)];
}

std::optional<std::string> turn_stage_entry_title(TurnStage stage) {
  switch (stage) {
    case TurnStage::Queued:
    case TurnStage::Running:
    case TurnStage::Tooling:
    case TurnStage::Finalizing:
      return "Turn stage: " + std::string(turn_stage_label(stage));
    case TurnStage::Idle:
    case TurnStage::Completed:
    case TurnStage::Failed:
      break;
  }
  return std::nullopt;
}

PendingApproval PendingApproval::from_envelope(ApprovalEnvelope envelope) {
  return PendingApproval{std::move(envelope.request), std::move(envelope.responder), ApprovalButton::Approve};
}

}  // namespace kelvane::tui
