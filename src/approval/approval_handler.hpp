#pragma once
// The seam between the controller and whoever answers approval requests:
// the terminal prompt of a one-shot run, a dialog of the full-screen
// interface, or a fixed answer. A denial is an ordinary answer, never an
// error.

#include <stop_token>

#include "approval/approval_request.hpp"

namespace kelvane::approval {

class ApprovalHandler {
 public:
  virtual ~ApprovalHandler() = default;

  /// Blocks until the request is answered: true approves, false denies.
  /// Never throws; a stop of `stop` ends the wait with a denial.
  virtual bool request_approval(ApprovalRequest request, std::stop_token stop) = 0;
};

/// Approves everything at once (the local daemon's runs).
class AllowAllApprover final : public ApprovalHandler {
 public:
  bool request_approval(ApprovalRequest, std::stop_token) override { return true; }
};

}  // namespace kelvane::approval
