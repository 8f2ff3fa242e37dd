#pragma once
// One user prompt: the prompt run that gathers what the turn needs from
// the session and the per-user state and runs the root scope, and its
// pieces that stand alone: a skill named by the prompt's first word, the
// part of a session's history the top-level scope sees, and the size of the
// history before the prompt.

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "controller/runtime_event_fwd.hpp"
#include "session/record/session_event.hpp"
#include "skills/skills.hpp"

namespace kelvane::session {
class SessionHandle;
}
namespace kelvane::approval {
class ApprovalHandler;
}

namespace kelvane::controller {

struct ControllerParts;

/// Runs one user prompt on the session with the controller's `parts`:
/// history, repository summary, memory and skills, then the root scope; on
/// success the last event it sends is `TurnComplete`.
void run_prompt(const ControllerParts& parts, const session::SessionHandle& session, std::string prompt,
                const RuntimeEventSender& events, approval::ApprovalHandler& approver, std::stop_token stop);

struct SkillInvocation {
  /// The prompt to send.
  std::string prompt;
  /// The skill the prompt invoked: none or one.
  std::vector<skills::Skill> skills;
};

/// A first word "/id" (more slashes allowed) that names a loadable skill
/// invokes it: the prompt to send is the rest after the word with leading
/// white space removed, or "Use the {id} skill for this turn." when nothing
/// follows. Anything else, a skill that fails to load included, leaves the
/// prompt unchanged with no skill. Never fails.
SkillInvocation resolve_skill_invocation(const std::filesystem::path& skills_dir, std::string prompt);

/// Copies of the events not recorded inside a recursive call (no trace, no
/// depth, or depth 0), in order.
std::vector<session::SessionEvent> root_visible_events(const std::vector<session::SessionEvent>& events);

/// The length of the events written as one compact JSON array ("[]" for
/// none). Throws under "serialize prior session history".
std::size_t serialized_event_bytes(const std::vector<session::SessionEvent>& events);

}  // namespace kelvane::controller
