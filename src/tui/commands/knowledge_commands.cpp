/*
 * Carries out the slash commands that work on saved memory, past sessions and skills, with one
 * run_command overload per command type. An arm usually gathers its data from the local state or
 * the skills directory, has a listing helper turn it into text, and only then pushes a transcript
 * entry and sets the status, so a failure on the way leaves no half-built entry. Errors are not
 * caught in the arms: they travel up to run_reporting_failure, which shows them, unless
 * append_session_event or submit_user_prompt has marked them as ending the loop. Both ways of
 * saving a skill meet in save_skill, and showing and invoking one meet in
 * handle_skill_show_or_invoke.
 */
#include "tui/commands/knowledge_commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "log/best_effort.hpp"
#include "repo_profile/profile_store.hpp"
#include "session/store/session_store.hpp"
#include "skills/curated_skills.hpp"
#include "skills/skills.hpp"
#include "state/local_state.hpp"
#include "state/memory_store.hpp"
#include "state/session_index.hpp"
#include "state/suggestion_store.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
#include "tui/commands/command_support.hpp"

namespace kelvane::tui {
namespace {

const config::RuntimeConfig& settings_of(const LoopContext& ctx) { return ctx.controller.config(); }

/// One "- {line}\n" per item.
template <class T, class Line>
std::string bullet_lines(const std::vector<T>& items, Line line) {
  std::string out;
  // The callback has to return a std::string, as a string_view cannot be joined to the literal
  // with +. Each item ends in a newline, so a section that follows starts on a fresh line.
  for (const T& item : items) out += "- " + line(item) + "\n";
  return out;
}

// Both sections are present even when empty: with no entries and no suggestions the body reads "No
// saved memory yet.", a blank line, then "No pending suggestions."
std::string memory_listing(const std::vector<state::MemoryEntry>& entries,
                           const std::vector<state::MemorySuggestion>& suggestions) {
  std::string body = entries.empty()
                         ? "No saved memory yet.\n"
                         : "Saved memory:\n" + bullet_lines(entries, [](const state::MemoryEntry& e) {
                             return e.target + ": " + e.content;
                           });
  // The leading newline makes the blank line between the sections, since either form of the first
  // one already ends in a newline.
  body += suggestions.empty()
              ? "\nNo pending suggestions."
              : "\nPending suggestions:\n" + bullet_lines(suggestions, [](const state::MemorySuggestion& s) {
                  return s.id + " [" + s.target + "]: " + s.content;
                });
  return body;
}

std::string search_listing(const std::vector<state::SessionSearchResult>& hits) {
  if (hits.empty()) return "No session matches.";
  std::string body;
  for (const state::SessionSearchResult& hit : hits) {
    // The separator goes before every hit but the first, so the body does not end in a newline.
    if (!body.empty()) body += "\n";
    // Works on a copy because the hits are const. Line breaks become spaces so that each hit stays
    // on one row: "fix\nbuild" is listed as "fix build".
    std::string content = hit.content;
    std::replace(content.begin(), content.end(), '\n', ' ');
    body += time::format_utc(hit.at, "%Y-%m-%d %H:%M:%S") + "  " + hit.session_id + "  " + hit.kind + "  " +
            content;
  }
  return body;
}

// Without a learned profile every built-in skill is worth offering; a
// profile that does not read counts as none.
std::vector<std::string_view> recommended_skill_ids(const config::AppPaths& paths, const std::string& cwd) {
  std::optional<repo_profile::RepoProfile> profile;
  try {
    profile = repo_profile::load_profile(paths, cwd);
  } catch (const std::exception&) {
    // The failure is logged and goes no further, so an unreadable profile costs only the tailored
    // recommendations, not the whole skills listing.
    log::best_effort_failed("kelvane::tui", "load repository profile");
  }
  // These are views, not copies: the text of the ids has to outlive the returned vector.
  std::vector<std::string_view> ids;
  if (!profile) {
    for (const skills::CuratedSkill& skill : skills::curated_skills()) ids.push_back(skill.id);
    return ids;
  }
  for (const skills::CuratedSkill& skill :
       skills::recommended_curated_skills(profile->languages, profile->manifests)) {
    ids.push_back(skill.id);
  }
  return ids;
}

std::string skills_listing(const std::vector<skills::Skill>& saved,
                           const std::vector<std::string_view>& recommended,
                           const std::vector<state::SkillSuggestion>& suggestions) {
  std::string body = saved.empty() ? "No saved skills yet.\n"
                                   : "Saved skills:\n" + bullet_lines(saved, [](const skills::Skill& skill) {
                                       return skill.id + ": " + skill.title;
                                     });
  body += "\nCurated marketplace:\n" +
          bullet_lines(skills::curated_skills(), [&](const skills::CuratedSkill& skill) {
            // Recommendation only changes the label. Every curated skill is listed either way, and
            // in catalogue order.
            const bool is_recommended =
                std::find(recommended.begin(), recommended.end(), skill.id) != recommended.end();
            return std::string(skill.id) + (is_recommended ? " [recommended]: " : " [available]: ") +
                   std::string(skill.description);
          });
  // Unlike memory, no line says that there are no skill suggestions.
  if (!suggestions.empty()) {
    body += "\nPending suggestions:\n" + bullet_lines(suggestions, [](const state::SkillSuggestion& s) {
              return s.id + " [" + s.skill_id + "]: " + s.title;
            });
  }
  return body;
}

/// The entry of a skill written into the skills directory.
void show_written_skill(TuiState& state, std::string title, const skills::Skill& skill, std::string status) {
  state.push_transcript_entry(plain_entry(std::move(title), skill.id + " at " + skill.path.string()));
  state.status = std::move(status);
}

// Shared by the commands that take the content from the user and from the last assistant message.
// If create_skill throws, nothing is reported as saved.
void save_skill(LoopContext& ctx, const std::string& id, std::string_view content) {
  const skills::Skill skill =
      skills::create_skill(settings_of(ctx).paths.skills_dir, id, std::nullopt, content);
  show_written_skill(ctx.state, "Skill saved", skill, "skill saved");
}

}  // namespace

void handle_skill_show_or_invoke(LoopContext& ctx, std::string_view skill_id,
                                 const std::optional<std::string>& prompt) {
  // Loaded before the prompt is looked at, so an unknown skill is refused here as an ordinary
  // command failure and never submitted to the model.
  const skills::Skill skill = skills::load_skill(settings_of(ctx).paths.skills_dir, skill_id);
  // Tests whether a prompt was given, not whether it has text: an empty string still submits. With
  // id "notes" and prompt "sum up" the line sent is "/notes sum up".
  if (prompt) {
    submit_user_prompt(ctx, "/" + skill.id + " " + *prompt);
    return;
  }
  ctx.state.push_transcript_entry(plain_entry("Skill " + skill.id, skill.content));
  ctx.state.status = "skill shown";
}

void run_command(LoopContext& ctx, const slash::Memory&) {
  ctx.state.composer.clear_input();
  const state::LocalState db = controller_state(ctx.controller);
  const std::vector<state::MemoryEntry> entries = db.memory().list_memory();
  const std::vector<state::MemorySuggestion> suggestions = db.suggestions().list_memory_suggestions();
  ctx.state.push_transcript_entry(plain_entry("Memory", memory_listing(entries, suggestions)));
  ctx.state.status = "memory listed";
}

void run_command(LoopContext& ctx, const slash::Remember& command) {
  ctx.state.composer.clear_input();
  const config::RuntimeConfig& settings = settings_of(ctx);
  // Only the exact target "user" gets the user limit; any other target falls under the agent
  // limit.
  const std::uint64_t limit =
      command.target == "user" ? settings.memory_user_char_limit : settings.memory_agent_char_limit;
  const state::MemoryEntry entry =
      controller_state(ctx.controller).memory().add_memory(command.target, command.text, limit);
  // Comes after the store has accepted the entry, because the event carries the id the store
  // returned. A refused entry throws above and so leaves no event in the session log.
  append_session_event(
      ctx, session::SessionEvent::MemoryApplied{time::now_utc(), entry.id, entry.target, entry.content});
  ctx.state.push_transcript_entry(plain_entry("Memory saved", entry.target + ": " + entry.content));
  ctx.state.status = "memory saved";
}

void run_command(LoopContext& ctx, const slash::Forget& command) {
  ctx.state.composer.clear_input();
  const state::LocalState db = controller_state(ctx.controller);
  // The substring is applied to both targets and the counts are added: one match under "user" and
  // two under "memory" report "Removed 3 entries." No match is not an error and reports "Removed 0
  // entries."
  std::uint64_t removed = db.memory().forget_memory("user", command.substring);
  removed += db.memory().forget_memory("memory", command.substring);
  ctx.state.push_transcript_entry(plain_entry(
      "Memory forgotten", "Removed " + std::to_string(removed) + (removed == 1 ? " entry." : " entries.")));
  ctx.state.status = "memory forgotten";
}

void run_command(LoopContext& ctx, const slash::Search& command) {
  ctx.state.composer.clear_input();
  // Named because the store below and the search after it must use the same database: the one
  // fills the index that the other reads.
  const state::LocalState db = controller_state(ctx.controller);
  // Listing through a store bound to the database indexes every session
  // first, so the search also finds sessions this process never opened.
  session::SessionStore(settings_of(ctx).paths.sessions_dir, db).list_sessions();
  const std::vector<state::SessionSearchResult> hits = db.session_index().search_sessions(command.query, 8);
  ctx.state.push_transcript_entry(plain_entry("Session search: " + command.query, search_listing(hits)));
  ctx.state.status = "session search complete";
}

void run_command(LoopContext& ctx, const slash::Skills&) {
  ctx.state.composer.clear_input();
  const config::RuntimeConfig& settings = settings_of(ctx);
  const std::vector<skills::Skill> saved = skills::list_skills(settings.paths.skills_dir);
  const std::vector<state::SkillSuggestion> suggestions =
      controller_state(ctx.controller).suggestions().list_skill_suggestions();
  // The session's own working directory selects the profile, so the labels can change after
  // switching to another session.
  const std::vector<std::string_view> recommended =
      recommended_skill_ids(settings.paths, ctx.state.session.cwd);
  ctx.state.push_transcript_entry(plain_entry("Skills", skills_listing(saved, recommended, suggestions)));
  ctx.state.status = "skills listed";
}

void run_command(LoopContext& ctx, const slash::SkillShow& command) {
  ctx.state.composer.clear_input();
  // Passing no prompt forces the showing branch, so this command never submits anything.
  handle_skill_show_or_invoke(ctx, command.id, std::nullopt);
}

void run_command(LoopContext& ctx, const slash::SkillInvoke& command) {
  ctx.state.composer.clear_input();
  handle_skill_show_or_invoke(ctx, command.id, command.prompt);
}

void run_command(LoopContext& ctx, const slash::SkillNew& command) {
  ctx.state.composer.clear_input();
  save_skill(ctx, command.id, command.content);
}

void run_command(LoopContext& ctx, const slash::SkillSaveLast& command) {
  ctx.state.composer.clear_input();
  const std::optional<std::string> message = ctx.state.transcript.latest_assistant_message();
  // Having nothing to save is an expected case, told in an entry of its own rather than thrown.
  // The status keeps its earlier text.
  if (!message) {
    ctx.state.push_transcript_entry(
        plain_entry("Skill not saved", "No assistant message is available to save."));
    return;
  }
  save_skill(ctx, command.id, *message);
}

void run_command(LoopContext& ctx, const slash::SkillInstall& command) {
  ctx.state.composer.clear_input();
  // The returned skill supplies the id and path shown, so the entry names what was written rather
  // than what was typed.
  const skills::Skill skill = skills::install_curated_skill(settings_of(ctx).paths.skills_dir, command.id);
  show_written_skill(ctx.state, "Skill installed", skill, "curated skill installed");
}

}  // namespace kelvane::tui
