#pragma once
// The approvals the interface holds: the one its dialog shows, and those
// waiting behind it in arrival order.

#include <deque>
#include <optional>

#include "tui/records.hpp"

namespace kelvane::tui {

struct ApprovalQueue {
  std::optional<PendingApproval> pending;
  /// In arrival order.
  std::deque<PendingApproval> queued;

  ApprovalQueue();
  ApprovalQueue(ApprovalQueue&&) noexcept;
  ApprovalQueue& operator=(ApprovalQueue&&) noexcept;
  ~ApprovalQueue();

  /// Shows `approval` at once when none is shown, else queues it.
  void enqueue(PendingApproval approval);
  /// Takes the approval shown away; nothing when none is shown. The next
  /// one waits for `show_next`, so that the entry recording the answer is
  /// placed while no approval is shown.
  std::optional<PendingApproval> take_shown();
  /// Shows the first queued approval when none is shown.
  void show_next();
};

}  // namespace kelvane::tui
