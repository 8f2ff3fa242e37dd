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

namespace {

// Up, Down, PgUp, PgDn, Home and End move the dialog's body, kept within
// its text when the screen's size is known (the frame keeps it there
// otherwise). A page leaves one row of the page before in view.
void scroll_approval_body(TuiState& state, term::KeyCode key) {
  PendingApproval& shown = *state.approvals.pending;
  const bool sized = !state.view.screen_area.empty();
  const int end = sized ? approval_body_end_scroll(shown.request, state.view.screen_area) : kScrollEnd;
  const int page = sized ? std::max(1, approval_body_area(state.view.screen_area).height - 1) : 10;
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
  if (!state.approvals.pending) return;
  switch (key) {
    case term::KeyCode::Enter:
      state.resolve_approval(state.approvals.pending->selected == ApprovalButton::Approve);
      break;
    case term::KeyCode::Esc:
      state.resolve_approval(false);
      break;
    case term::KeyCode::Left:
    case term::KeyCode::Right:
    case term::KeyCode::Tab:
      state.approvals.pending->selected = state.approvals.pending->selected == ApprovalButton::Approve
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
