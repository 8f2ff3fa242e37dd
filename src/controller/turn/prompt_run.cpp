#include "controller/turn/prompt_run.hpp"

#include <string_view>
#include <utility>

#include "controller/controller_parts.hpp"
#include "controller/run_context.hpp"
#include "controller/runtime_event.hpp"
#include "controller/turn/turn_loop.hpp"
#include "log/best_effort.hpp"
#include "repo_profile/profile_store.hpp"
#include "repo_profile/verification_commands.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::controller {
namespace {

/// The room the repository summary may take in the system prompt.
constexpr std::size_t kRepoSummaryBytes = 1400;

/// Where the first word of `s` (which starts with it) ends.
std::size_t first_word_end(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool starts_character = !text::is_utf8_continuation(s[i]);
    if (starts_character && text::trim_start(s.substr(i)).size() != s.size() - i) return i;
  }
  return s.size();
}

std::optional<std::string> repo_summary_of(const config::AppPaths& paths,
                                           const std::filesystem::path& workspace) {
  try {
    if (std::optional<repo_profile::RepoProfile> profile = repo_profile::load_profile(paths, workspace)) {
      return repo_profile::compact_profile_summary(*profile, kRepoSummaryBytes);
    }
  } catch (const std::exception&) {
    // A profile that cannot be read leaves the prompt without a summary.
    log::best_effort_failed("kelvane::controller", "read repository profile summary");
  }
  return std::nullopt;
}

/// The skills earlier prompts of the session invoked, in log order, repeats
/// included; those that no longer load are left out. `events` is the log as
/// the turn read it at its start (nothing was appended since).
std::optional<std::string> earlier_skill_context(const std::vector<session::SessionEvent>& events,
                                                 const std::filesystem::path& skills_dir) {
  std::vector<skills::Skill> loaded;
  for (const auto& event : events) {
    const auto* skill_loaded = std::get_if<session::SessionEvent::SkillLoaded>(&event.value);
    if (!skill_loaded) continue;
    try {
      loaded.push_back(skills::load_skill(skills_dir, skill_loaded->skill_id));
    } catch (const std::exception&) {
      // A skill removed since is simply no longer offered.
      log::best_effort_failed("kelvane::controller", "load skill");
    }
  }
  if (loaded.empty()) return std::nullopt;
  return skills::render_skill_context(loaded);
}

}  // namespace

SkillInvocation resolve_skill_invocation(const std::filesystem::path& skills_dir, std::string prompt) {
  const std::string_view from_word = text::trim_start(prompt);
  const std::size_t word_end = first_word_end(from_word);
  const std::string_view word = from_word.substr(0, word_end);
  if (word.size() <= 1 || word.front() != '/') return {std::move(prompt), {}};
  std::string_view id = word;
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  std::optional<skills::Skill> found;
  try {
    found = skills::find_skill(skills_dir, id);
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::controller", "load skill named by the prompt");
  }
  if (!found) return {std::move(prompt), {}};
  skills::Skill skill = *std::move(found);
  std::string rest(text::trim_start(from_word.substr(word_end)));
  if (rest.empty()) rest = "Use the " + skill.id + " skill for this turn.";
  std::vector<skills::Skill> invoked;
  invoked.push_back(std::move(skill));
  return {std::move(rest), std::move(invoked)};
}

std::vector<session::SessionEvent> root_visible_events(const std::vector<session::SessionEvent>& events) {
  std::vector<session::SessionEvent> visible;
  for (const auto& event : events) {
    const session::ExecutionTrace* trace = event.trace();
    if (trace && trace->recursive_depth && *trace->recursive_depth != 0) continue;
    visible.push_back(event);
  }
  return visible;
}

std::size_t serialized_event_bytes(const std::vector<session::SessionEvent>& events) {
  return with_context("serialize prior session history", [&] {
    std::size_t bytes = 2;
    for (const auto& event : events) bytes += event.to_json_text().size();
    if (events.size() > 1) bytes += events.size() - 1;
    return bytes;
  });
}

void run_prompt(const ControllerParts& parts, const session::SessionHandle& session, std::string prompt,
                const RuntimeEventSender& events, approval::ApprovalHandler& approver, std::stop_token stop) {
  std::filesystem::path workspace = session.snapshot().cwd;
  const std::filesystem::path session_dir = session.session_dir();
  const std::vector<session::SessionEvent> prior = session.load_events();
  std::optional<std::string> repo_summary = repo_summary_of(parts.config.paths, workspace);
  const std::size_t prior_history_bytes = serialized_event_bytes(prior);
  std::vector<session::SessionEvent> root_history = root_visible_events(prior);
  const session::ExecutionTrace root_trace = new_root_trace();

  RunContext run{
      .contexts = context::ContextStore::for_session(session_dir, workspace),
      .repo_summary = std::move(repo_summary),
      .memory = std::nullopt,
      .skill_context = std::nullopt,
      .session = session,
      .workspace = std::move(workspace),
      .runtime_events = events,
      .approver = approver,
      .prior_history_bytes = prior_history_bytes,
      .prior_event_count = prior.size(),
      .stop = stop,
      .recursion_budget = {},
      .call_memory = {},
      .held_reply = std::nullopt,
  };
  try {
    if (std::string memory = memory_snapshot(parts.config, session); !text::trim(memory).empty())
      run.memory = std::move(memory);
  } catch (const std::exception&) {
    // Saved memory that cannot be read leaves it out of the prompt.
    log::best_effort_failed("kelvane::controller", "read saved memory");
  }

  SkillInvocation invocation = resolve_skill_invocation(parts.config.paths.skills_dir, std::move(prompt));
  if (!invocation.skills.empty()) {
    for (const auto& skill : invocation.skills) {
      session.append_event(
          session::SessionEvent::SkillLoaded{time::now_utc(), skill.id, skill.title, root_trace}, stop);
    }
    run.skill_context = skills::render_skill_context(invocation.skills);
  } else {
    run.skill_context = earlier_skill_context(prior, parts.config.paths.skills_dir);
  }

  events.send(RuntimeEvent::UserPrompt{invocation.prompt});
  // A step's results left for the wait of a request that never came (the
  // turn failed or stopped first) are stored before the turn returns, so
  // that nothing holds the session's write lock after it.
  struct CompleteAppend {
    const session::SessionHandle& session;
    ~CompleteAppend() { session.complete_started_append(); }
  } const complete_append{session};
  const ScopeResult result = run_scope(parts, run, root_history,
                                       ScopeConfig{.prompt = std::move(invocation.prompt),
                                                   .trace = root_trace,
                                                   .context_handle_ids = {},
                                                   .mode = session::RecursiveCallMode::Execute,
                                                   .is_child = false});
  events.send(RuntimeEvent::TurnComplete{result.finish_reason, root_trace});
}

}  // namespace kelvane::controller
