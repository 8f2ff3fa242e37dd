/*
 * Holds one approval on show and a first-in, first-out line behind it; answering one takes
 * `take_shown` and then `show_next`, since neither calls the other.
 */
#include "tui/state/approval_queue.hpp"

#include <utility>

namespace kelvane::tui {

ApprovalQueue::ApprovalQueue() = default;
ApprovalQueue::ApprovalQueue(ApprovalQueue&&) noexcept = default;
ApprovalQueue& ApprovalQueue::operator=(ApprovalQueue&&) noexcept = default;
ApprovalQueue::~ApprovalQueue() = default;

void ApprovalQueue::enqueue(PendingApproval approval) {
  if (pending) {
    queued.push_back(std::move(approval));
  } else {
    pending = std::move(approval);
  }
}

// The exchange empties `pending`; a plain move would leave it engaged, and `show_next` would
// return early.
std::optional<PendingApproval> ApprovalQueue::take_shown() { return std::exchange(pending, std::nullopt); }

void ApprovalQueue::show_next() {
  if (pending || queued.empty()) return;
  pending = std::move(queued.front());
  queued.pop_front();
}

}  // namespace kelvane::tui
