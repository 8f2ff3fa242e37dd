#include "tui/turn/approvals.hpp"

#include <algorithm>
#include <utility>

#include "task/oneshot.hpp"
#include "tui/view/frame.hpp"

namespace kelvane::tui {

bool TuiApprover::request_approval(approval::ApprovalRequest request, std::stop_token stop) {
  auto [answer_tx, answer_rx] = task::oneshot<bool>();
  // The limit covers the time in the queue behind other requests too.
  const task::Deadline deadline = task::Deadline::after(limit_);
  if (!approval_tx_.send(ApprovalEnvelope{std::move(request), std::move(answer_tx)})) return false;
  const task::RecvResult<bool> answer = answer_rx.recv(std::move(stop), deadline);
  return answer && *answer;
}

void TuiState::enqueue_approval(ApprovalEnvelope envelope) {
  PendingApproval approval = PendingApproval::from_envelope(std::move(envelope));
  if (pending_approval) {
    queued_approvals.push_back(std::move(approval));
  } else {
    pending_approval = std::move(approval);
  }
  status = "approval required";
}

void TuiState::resolve_approval(bool approved) {
  if (!pending_approval) return;
  PendingApproval answered = std::move(*pending_approval);
  pending_approval.reset();
  // A request whose turn stopped waiting (time-out, cancellation) no longer
  // has anyone to hear the answer: it is recorded, but not as granted.
  const bool delivered = answered.responder.send(approved);
  std::string body = answered.request.detail_text();
  if (!delivered) body += "\n\nThe request was no longer awaited; this answer reached no one.";
  push_transcript_entry(
      TranscriptEntry::plain(approved ? "Approval approved" : "Approval denied", std::move(body)));
  if (!delivered) {
    status = "approval expired";
  } else {
    status = approved ? "approval granted" : "approval denied";
  }
  if (!queued_approvals.empty()) {
    pending_approval = std::move(queued_approvals.front());
    queued_approvals.pop_front();
  }
}

namespace {

// Up, Down, PgUp, PgDn, Home and End move the dialog's body, kept within
// its text when the screen's size is known (the frame keeps it there
// otherwise). A page leaves one row of the page before in view.
void scroll_approval_body(TuiState& state, term::KeyCode key) {
  PendingApproval& shown = *state.pending_approval;
  const bool sized = !state.screen_area.empty();
  const int end = sized ? approval_body_end_scroll(shown.request, state.screen_area) : kScrollEnd;
  const int page = sized ? std::max(1, approval_body_area(state.screen_area).height - 1) : 10;
  int offset = std::min<int>(shown.scroll, end);
  switch (key) {
    case term::KeyCode::Up:
      offset -= 1;
      break;
    case term::KeyCode::Down:
      offset += 1;
      break;
    case term::KeyCode::PageUp:
      offset -= page;
      break;
    case term::KeyCode::PageDown:
      offset += page;
      break;
    case term::KeyCode::Home:
      offset = 0;
      break;
    case term::KeyCode::End:
      offset = end;
      break;
    default:
      return;
  }
  shown.scroll = static_cast<std::uint16_t>(std::clamp(offset, 0, end));
}

}  // namespace

void handle_approval_key(TuiState& state, term::KeyCode key) {
  if (!state.pending_approval) return;
  switch (key) {
    case term::KeyCode::Enter:
      state.resolve_approval(state.pending_approval->selected == ApprovalButton::Approve);
      break;
    case term::KeyCode::Esc:
      state.resolve_approval(false);
      break;
    case term::KeyCode::Left:
    case term::KeyCode::Right:
    case term::KeyCode::Tab:
      state.pending_approval->selected = state.pending_approval->selected == ApprovalButton::Approve
                                             ? ApprovalButton::Deny
                                             : ApprovalButton::Approve;
      break;
    case term::KeyCode::Up:
    case term::KeyCode::Down:
    case term::KeyCode::PageUp:
    case term::KeyCode::PageDown:
    case term::KeyCode::Home:
    case term::KeyCode::End:
      scroll_approval_body(state, key);
      break;
    default:
      break;
  }
}

}  // namespace kelvane::tui
