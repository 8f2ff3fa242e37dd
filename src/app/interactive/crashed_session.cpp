/*
 * Finds a session an earlier process left open and asks whether to resume it. The search walks the
 * store's listing, filters on metadata first, then loads and holds a session, and stops at the
 * first one held. Only then is the question written through the `CrashQuestion` callbacks and one
 * line read from its descriptor, so a start with nothing to offer prints nothing and leaves the
 * crash marker in place.
 */
#include "app/interactive/crashed_session.hpp"

#include <exception>

#include "agentic/workspace/workspace.hpp"
#include "app/fault_handler.hpp"
#include "app/output.hpp"
#include "fs/standard_fds.hpp"
#include "log/best_effort.hpp"
#include "term/line_input.hpp"
#include "text/control_characters.hpp"
#include "text/unicode.hpp"

namespace kelvane::app {

CrashQuestion CrashQuestion::standard() {
  // The title comes from the session's first prompt: on a terminal its
  // control characters are shown, not obeyed.
  const bool terminal = term::is_terminal(fs::kStandardError);
  return {.input_fd = fs::kStandardInput,
          .write =
              [terminal](std::string_view text) {
                write_stderr(terminal ? text::replace_control_characters(text) : std::string(text));
              },
          .ended_in_internal_error = last_panic_marker_exists};
}

std::string crash_question_text(const std::optional<std::string>& title, bool internal_error) {
  std::string text = "Your last session \"" + title.value_or("(untitled)") + "\" did not close cleanly";
  if (internal_error) text += " (internal error)";
  text += ". Resume it? [Y/n]\n";
  return text;
}

bool resume_answer_accepted(std::string_view answer) {
  const std::string word = text::ascii_lower(text::trim(answer));
  // " YES " becomes "yes" and is accepted; "yeah" is not.
  return word.empty() || word == "y" || word == "yes";
}

std::optional<session::SessionHandle> find_recent_crashed_session(const session::SessionStore& store,
                                                                  const CrashQuestion& question,
                                                                  const std::filesystem::path& workspaces) {
  const std::vector<session::SessionMetadata> listed = store.list_sessions();
  std::optional<session::SessionHandle> candidate;
  // Skipped entries count towards the limit too: with five closed sessions at the front, an open
  // sixth is not examined.
  for (std::size_t i = 0; i < listed.size() && i < kCrashCandidates && !candidate; ++i) {
    const session::SessionMetadata& entry = listed[i];
    if (entry.close_reason || entry.event_count == 0) continue;
    if (!workspaces.empty() && agentic::is_in_workspaces_dir(workspaces, entry.cwd)) continue;
    try {
      session::SessionHandle handle = store.load(entry.id).handle;
      // Still open because another process works on it now: not ours to
      // offer.
      handle.hold();
      // Reached only once `hold` has succeeded; a throw above leaves `candidate` empty, so the
      // loop moves on.
      candidate = std::move(handle);
    } catch (const std::exception&) {
      log::best_effort_failed("kelvane::app", "load crashed session candidate");
      // One that no longer loads, or that is in use, is passed over for
      // the next.
    }
  }
  if (!candidate) return std::nullopt;

  const session::SessionMetadata metadata = candidate->snapshot();
  // An empty callback counts as no internal error, since calling it would throw.
  const bool internal_error = question.ended_in_internal_error && question.ended_in_internal_error();
  question.write(crash_question_text(metadata.title, internal_error));
  const term::LineInput answer = term::read_line(question.input_fd, task::Deadline::never(), {});
  // The read has no deadline, so the start waits here for an answer.
  if (answer.status == term::LineStatus::End) return candidate;
  if (answer.status != term::LineStatus::Line || !resume_answer_accepted(answer.line)) return std::nullopt;
  return candidate;
}

}  // namespace kelvane::app
