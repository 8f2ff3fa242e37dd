/*
 * Puts one approval request to the user as text and turns the typed reply into a yes or no.
 * `request_approval` starts the time limit, picks the given or the standard streams and hands both
 * to the four-argument `prompt_cli_approval`, which writes the request and then reads lines until
 * `answer_of_line` recognises one. Only a recognised "approve" yields true.
 */
#include "approval/cli_approver.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "log/best_effort.hpp"
#include "term/line_input.hpp"
#include "text/control_characters.hpp"
#include "text/unicode.hpp"

namespace kelvane::approval {
namespace {

enum class PromptAnswer { Approve, Deny, Unclear };

// The whole trimmed line must match: " Approve " approves, while "y" or "approve it" is Unclear
// and leads to another try.
PromptAnswer answer_of_line(std::string_view line) {
  const std::string answer = text::ascii_lower(text::trim(line));
  if (answer == "approve") return PromptAnswer::Approve;
  if (answer == "deny") return PromptAnswer::Deny;
  return PromptAnswer::Unclear;
}

void write_standard_output(std::string_view text) {
  // The error flag of `stdout` stays set until cleared, so a failed write would otherwise still
  // show in later checks of the stream.
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) std::clearerr(stdout);
  if (std::fflush(stdout) != 0) std::clearerr(stdout);
}

}  // namespace

PromptStreams PromptStreams::standard() {
  PromptStreams streams;
  streams.input_fd = 0;
  // Only the output side is tested: piped output gets the text unaltered, even when answers come
  // from a terminal.
  if (term::is_terminal(1)) {
    streams.write = [](std::string_view text) {
      write_standard_output(text::replace_control_characters(text));
    };
  } else {
    streams.write = write_standard_output;
  }
  return streams;
}

bool prompt_cli_approval(const ApprovalRequest& request, const PromptStreams& streams,
                         task::Deadline deadline, std::stop_token stop) {
  if (streams.await_announcement) streams.await_announcement(stop);
  streams.write("approval required>\n" + request.readable_detail_text() + "\n");
  streams.write("approve or deny>\n");
  for (;;) {
    const auto input = term::read_line(streams.input_fd, deadline, stop);
    // Returning matters here: at the end of input a retry would fail again at once.
    if (input.status != term::LineStatus::Line) return false;
    switch (answer_of_line(input.line)) {
      case PromptAnswer::Approve:
        return true;
      case PromptAnswer::Deny:
        return false;
      case PromptAnswer::Unclear:
        streams.write("type 'approve' or 'deny'\n");
        break;
    }
  }
}

bool prompt_cli_approval(const ApprovalRequest& request) {
  return prompt_cli_approval(request, PromptStreams::standard());
}

bool CliApprover::request_approval(ApprovalRequest request, std::stop_token stop) {
  // Taken once, before the prompt, so the wait for the announcement and repeated unclear answers
  // all use up the same limit.
  const auto deadline = task::Deadline::after(limit_);
  try {
    return prompt_cli_approval(request, streams_ ? *streams_ : PromptStreams::standard(), deadline,
                               std::move(stop));
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::approval", "prompt for approval");
    return false;  // a prompt that failed answers nothing, so the call does not run
  }
}

}  // namespace kelvane::approval
