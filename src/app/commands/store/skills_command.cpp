/*
 * Runs `kelvane skills`: skills_command picks the lambda for the subcommand's kind, which calls
 * the skill or suggestion operation and prints the outcome. The two format functions build their
 * whole text first and leave the printing to the caller. A success message comes only after the
 * operation has returned, so an error that passes through leaves no false confirmation behind it.
 */
#include "app/commands/store/skills_command.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include "app/output.hpp"
#include "app/support/local_state.hpp"
#include "log/best_effort.hpp"
#include "repo_profile/profile_store.hpp"
#include "skills/curated_skills.hpp"
#include "state/local_state.hpp"
#include "state/suggestion_store.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

// Joins several lambdas into one callable: each base brings its operator(), and the using
// declaration puts them into one overload set, so std::visit picks by the type of the alternative
// held.
template <class... F>
struct SkillsVisitor : F... {
  using F::operator()...;
};
// Lets the lambdas' types be deduced from the braces, since a lambda's type has no name that could
// be written out.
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
    log::best_effort_failed("kelvane::app", "load repository profile for the marketplace");
    return std::nullopt;
  }
}

}  // namespace

std::string format_skill_list(const std::vector<skills::Skill>& skills) {
  if (skills.empty()) return "No skills saved yet.\n";
  std::string out;
  for (const skills::Skill& skill : skills) {
    // An absent description falls back to the title: id "a" with title "T" gives "a  T". A
    // description that is present but empty is kept as it is.
    out += skill.id + "  " + skill.description.value_or(skill.title) + "\n";
  }
  return out;
}

std::string format_marketplace(const std::optional<repo_profile::RepoProfile>& profile) {
  const auto& curated = skills::curated_skills();
  std::vector<skills::CuratedSkill> recommended =
      profile ? skills::recommended_curated_skills(profile->languages, profile->manifests) : curated;
  std::string out;
  // Walks the full table and not the recommended list, so that the order stays fixed and entries
  // that are not recommended appear too.
  for (const skills::CuratedSkill& skill : curated) {
    const bool is_recommended = std::any_of(recommended.begin(), recommended.end(),
                                            [&](const skills::CuratedSkill& r) { return r.id == skill.id; });
    out += std::string(skill.id) + "  " + (is_recommended ? "recommended" : "available") + "  " +
           std::string(skill.title) + "  " + std::string(skill.description) + "\n";
  }
  return out;
}

void skills_command(const CommandContext& ctx, const cli::SkillsArgs& args) {
  const config::AppPaths& paths = ctx.paths;
  const std::filesystem::path& dir = paths.skills_dir;
  // Read in place: copying the subcommand would compile the copy of every
  // kind of it.
  const cli::SkillsCommands listing{cli::SkillsCommands::List{}};
  // Both arms are const lvalues of one type, so the reference binds without a copy; `listing` is a
  // named local so that it lives until the visit has ended.
  const cli::SkillsCommands& command = args.command ? *args.command : listing;
  std::visit(
      SkillsVisitor{
          [&](const cli::SkillsCommands::List&) {
            // Descriptions and titles come from the saved skills, so the list goes through
            // print_outside; the marketplace text below comes from the built-in table and goes
            // through print.
            ctx.out.print_outside(format_skill_list(skills::list_skills(dir)));
          },
          [&](const cli::SkillsCommands::Marketplace&) {
            ctx.out.print(format_marketplace(marketplace_profile(paths, ctx.cwd)));
          },
          [&](const cli::SkillsCommands::Install& c) {
            const skills::Skill skill = skills::install_curated_skill(dir, c.id);
            ctx.out.print("Installed curated skill " + skill.id + " at " + skill.path.string() + ".\n");
          },
          [&](const cli::SkillsCommands::Show& c) {
            ctx.out.print_outside(skills::load_skill(dir, c.id).content + "\n");
          },
          [&](const cli::SkillsCommands::New& c) {
            const skills::Skill skill = skills::create_skill(dir, c.id, c.description, c.content);
            ctx.out.print("Saved skill " + skill.id + " at " + skill.path.string() + ".\n");
          },
          [&](const cli::SkillsCommands::Pending&) {
            const auto suggestions = local_state(paths).suggestions().list_skill_suggestions();
            if (suggestions.empty()) {
              ctx.out.print("No pending skill suggestions.\n");
              return;
            }
            std::string out;
            for (const state::SkillSuggestion& s : suggestions) {
              out += time::format_utc(s.created_at, "%Y-%m-%d %H:%M:%S") + "  " + s.id + "  " + s.skill_id +
                     "  " + s.title + "\n";
            }
            ctx.out.print_outside(out);
          },
          [&](const cli::SkillsCommands::Apply& c) {
            // The skills directory goes along because applying yields a skill; its id is printed
            // beside the suggestion's, as the two are separate values.
            const skills::Skill skill = local_state(paths).suggestions().apply_skill_suggestion(c.id, dir);
            ctx.out.print("Applied suggestion " + c.id + " as skill " + skill.id + ".\n");
          },
          [&](const cli::SkillsCommands::Reject& c) {
            (void)local_state(paths).suggestions().resolve_skill_suggestion(c.id, state::Resolution::Reject);
            // Reached only if the call above did not throw; its result is discarded.
            ctx.out.print("Rejected skill suggestion " + c.id + ".\n");
          },
      },
      command.value);
}

}  // namespace kelvane::app
