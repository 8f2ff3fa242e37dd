/*
 * Runs one skills subcommand against the skills directory or the state database and prints what
 * came of it. The parsed variant is dispatched with std::visit, one lambda for each alternative,
 * and the list and marketplace texts are built whole by the format functions before a single
 * print. Suggestions stay in the database until Apply or Reject resolves them; Apply then saves
 * the suggestion's content as a skill in the directory. Errors from the stores pass through to the
 * caller, except while the marketplace profile is read.
 */
#include "app/skills_command.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include "app/local_state.hpp"
#include "app/output.hpp"
#include "repo_profile/profile_store.hpp"
#include "skills/curated_skills.hpp"
#include "state/local_state.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

// Inherits from the lambdas and pulls in their call operators, so overload resolution picks the
// one whose parameter is the active alternative. A subcommand type that no lambda accepts fails to
// compile, so a new one cannot be forgotten here.
template <class... F>
struct SkillsVisitor : F... {
  using F::operator()...;
};
template <class... F>
SkillsVisitor(F...) -> SkillsVisitor<F...>;

/// The stored profile of the repository holding `cwd`; any failure means
/// none, since the marketplace only uses it to mark recommendations.
std::optional<repo_profile::RepoProfile> marketplace_profile(
    const config::AppPaths& paths, const std::optional<std::filesystem::path>& cwd) {
  if (!cwd) return std::nullopt;
  try {
    return repo_profile::load_profile(paths, *cwd);
  } catch (const Error&) {
    // Only `Error` becomes "no profile"; an exception of an unrelated type still leaves the
    // function.
    return std::nullopt;
  }
}

}  // namespace

std::string format_skill_list(const std::vector<skills::Skill>& skills) {
  if (skills.empty()) return "No skills saved yet.\n";
  std::string out;
  for (const skills::Skill& skill : skills) {
    // The title stands in only for an absent description; one that is present but empty is printed
    // empty.
    out += skill.id + "  " + skill.description.value_or(skill.title) + "\n";
  }
  return out;
}

std::string format_marketplace(const std::optional<repo_profile::RepoProfile>& profile) {
  const auto& curated = skills::curated_skills();
  // Without a profile the whole curated list is taken as recommended, so every row then reads
  // "recommended" rather than "available".
  std::vector<skills::CuratedSkill> recommended =
      profile ? skills::recommended_curated_skills(profile->languages, profile->manifests) : curated;
  std::string out;
  for (const skills::CuratedSkill& skill : curated) {
    // Compared by id because `recommended` holds separate copies. The rows keep the curated order,
    // whatever order the recommendations came in.
    const bool is_recommended = std::any_of(recommended.begin(), recommended.end(),
                                            [&](const skills::CuratedSkill& r) { return r.id == skill.id; });
    out += std::string(skill.id) + "  " + (is_recommended ? "recommended" : "available") + "  " +
           std::string(skill.title) + "  " + std::string(skill.description) + "\n";
  }
  return out;
}

void skills_command(const config::AppPaths& paths, const cli::SkillsArgs& args,
                    const std::optional<std::filesystem::path>& cwd) {
  const std::filesystem::path& dir = paths.skills_dir;
  // No subcommand at all behaves as List.
  const cli::SkillsCommands command = args.command.value_or(cli::SkillsCommands{cli::SkillsCommands::List{}});
  std::visit(
      SkillsVisitor{
          [&](const cli::SkillsCommands::List&) { print(format_skill_list(skills::list_skills(dir))); },
          [&](const cli::SkillsCommands::Marketplace&) {
            print(format_marketplace(marketplace_profile(paths, cwd)));
          },
          [&](const cli::SkillsCommands::Install& c) {
            const skills::Skill skill = skills::install_curated_skill(dir, c.id);
            print("Installed curated skill " + skill.id + " at " + skill.path.string() + ".\n");
          },
          [&](const cli::SkillsCommands::Show& c) { print(skills::load_skill(dir, c.id).content + "\n"); },
          [&](const cli::SkillsCommands::New& c) {
            const skills::Skill skill = skills::create_skill(dir, c.id, c.description, c.content);
            print("Saved skill " + skill.id + " at " + skill.path.string() + ".\n");
          },
          [&](const cli::SkillsCommands::Pending&) {
            const auto suggestions = local_state(paths).list_skill_suggestions();
            if (suggestions.empty()) {
              print("No pending skill suggestions.\n");
              return;
            }
            std::string out;
            for (const state::SkillSuggestion& s : suggestions) {
              out += time::format_utc(s.created_at, "%Y-%m-%d %H:%M:%S") + "  " + s.id + "  " + s.skill_id +
                     "  " + s.title + "\n";
            }
            print(out);
          },
          [&](const cli::SkillsCommands::Apply& c) {
            // Resolving comes first because it returns the stored suggestion, whose skill id,
            // title and content the new skill is made from. The title goes where New passes its
            // description.
            const state::SkillSuggestion s =
                local_state(paths).resolve_skill_suggestion(c.id, state::Resolution::Apply);
            const skills::Skill skill = skills::create_skill(dir, s.skill_id, s.title, s.content);
            print("Applied suggestion " + c.id + " as skill " + skill.id + ".\n");
          },
          [&](const cli::SkillsCommands::Reject& c) {
            (void)local_state(paths).resolve_skill_suggestion(c.id, state::Resolution::Reject);
            print("Rejected skill suggestion " + c.id + ".\n");
          },
      },
      command.value);
}

}  // namespace kelvane::app
