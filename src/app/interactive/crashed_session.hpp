#pragma once
// Offering to resume a session that a previous process left open: the
// interactive program started without `--session` looks at the few newest
// sessions and, when one did not close, asks on the terminal whether to
// carry on with it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/store/session_handle.hpp"
#include "session/store/session_store.hpp"

namespace kelvane::app {

/// Sessions looked at, newest first.
inline constexpr std::size_t kCrashCandidates = 5;

/// Where the question is asked and answered.
struct CrashQuestion {
  /// The answer is read from this descriptor.
  int input_fd = 0;
  /// Writes the question (standard error).
  std::function<void(std::string_view)> write;
  /// Whether the previous process ended in an internal error; asking it
  /// also clears the record of that error.
  std::function<bool()> ended_in_internal_error;

  /// Standard input, standard error, and the program's crash marker.
  static CrashQuestion standard();
};

/// "Your last session "<title>" did not close cleanly[ (internal error)].
/// Resume it? [Y/n]" and a line feed.
std::string crash_question_text(const std::optional<std::string>& title, bool internal_error);

/// An empty answer (end of input included), "y" or "yes" in any case and
/// with blanks around it resumes.
bool resume_answer_accepted(std::string_view answer);

/// The first of the newest `kCrashCandidates` sessions that has events, no
/// close reason, loads and whose mark this process can take (no other
/// running process works on it), when the user chooses to resume it; it is
/// returned marked (`SessionHandle::hold`). A workstream's own session (its
/// working directory a workspace in `workspaces`) is never offered: it
/// belongs to an agentic run, not to the user. Nothing is checked or
/// repaired here. Throws only the listing's error.
std::optional<session::SessionHandle> find_recent_crashed_session(
    const session::SessionStore& store, const CrashQuestion& question = CrashQuestion::standard(),
    const std::filesystem::path& workspaces = {});

}  // namespace kelvane::app
