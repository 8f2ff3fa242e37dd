#pragma once
// Approvals in the full-screen interface. A turn's task asks through
// `TuiApprover`, which hands the request to the event loop on the approval
// channel and waits for the answer on a one-shot channel of its own. The
// loop keeps the requests in the state (`enqueue_approval`), shows the
// first as a dialog, and the dialog's keys answer it (`resolve_approval`).

#include <chrono>
#include <stop_token>

#include "approval/approval_handler.hpp"
#include "term/keys.hpp"
#include "tui/input/loop_context.hpp"
#include "tui/state.hpp"

namespace kelvane::tui {

class TuiApprover final : public approval::ApprovalHandler {
 public:
  /// How long a request waits for its answer, counted from when it is sent.
  static constexpr std::chrono::seconds kAnswerLimit{600};

  explicit TuiApprover(ApprovalSender approval_tx, std::chrono::nanoseconds limit = kAnswerLimit)
      : approval_tx_(std::move(approval_tx)), limit_(limit) {}

  /// True only for an answer of yes; a closed channel, an answer that does
  /// not come within the limit, a discarded request and a stop all deny.
  bool request_approval(approval::ApprovalRequest request, std::stop_token stop) override;

 private:
  ApprovalSender approval_tx_;
  std::chrono::nanoseconds limit_;
};

/// One key code for the dialog: Enter answers with the highlighted button,
/// Esc denies, Left, Right and Tab switch buttons, Up, Down, PgUp, PgDn,
/// Home and End scroll its body; every other key is swallowed.
void handle_approval_key(TuiState& state, term::KeyCode key);

}  // namespace kelvane::tui
