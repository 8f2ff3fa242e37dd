#pragma once
// Asking on the terminal: the request's detail text (commands, patches and
// file contents as their own lines) goes to standard output, then the
// question, and the answer, "approve" or "deny", is read from standard
// input. No
// answer within 600 seconds, the end of input and a read error all deny.
//
// The wait for an answer never outlives the question: the input is read a
// byte at a time under the deadline, so an abandoned prompt leaves no reader
// behind to take the answer meant for a later one. One prompt at a time may
// use the same input.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "approval/approval_handler.hpp"
#include "approval/approval_request.hpp"
#include "task/wait.hpp"

namespace kelvane::approval {

/// Where the prompt reads and writes.
struct PromptStreams {
  /// Answers are read from this descriptor.
  int input_fd = 0;
  /// Writes and flushes one piece of the prompt; failures are ignored.
  std::function<void(std::string_view)> write;
  /// Called before anything of a prompt is written: waits until what
  /// announces the request elsewhere on the same output has been written,
  /// so that the question comes last. Empty: no wait.
  std::function<void(std::stop_token)> await_announcement{};

  /// Standard input and standard output. On a terminal, control characters
  /// of the shown text (it carries the model's arguments) are replaced.
  static PromptStreams standard();
};

/// Writes the prompt and reads answers until one is "approve" or "deny"
/// (blanks around it and letter case aside): true approves. Denies at the
/// end of input, on a read error, when `deadline` passes or `stop` is
/// requested.
bool prompt_cli_approval(const ApprovalRequest& request, const PromptStreams& streams,
                         task::Deadline deadline = task::Deadline::never(), std::stop_token stop = {});
/// On standard input and output, without a deadline.
bool prompt_cli_approval(const ApprovalRequest& request);

class CliApprover final : public ApprovalHandler {
 public:
  static constexpr std::chrono::seconds kAnswerLimit{600};

  /// Standard input and output, 600 seconds per question.
  CliApprover() = default;
  /// Other streams and another limit (tests).
  CliApprover(PromptStreams streams, std::chrono::nanoseconds limit)
      : streams_(std::move(streams)), limit_(limit) {}

  /// The terminal prompt under the limit, counted from now.
  bool request_approval(ApprovalRequest request, std::stop_token stop) override;

 private:
  std::optional<PromptStreams> streams_;
  std::chrono::nanoseconds limit_ = kAnswerLimit;
};

}  // namespace kelvane::approval
