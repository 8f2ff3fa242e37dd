#pragma once
// `kelvane skills`: the skills saved in the skills directory (list, show,
// new), the built-in curated skills (marketplace, install) and the skill
// suggestions the model made (pending, apply, reject). Without a
// subcommand it lists. Only the suggestion subcommands open the state
// database.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/support/command_context.hpp"
#include "cli/commands.hpp"
#include "config/app_paths.hpp"
#include "repo_profile/repo_profile.hpp"
#include "skills/skills.hpp"

namespace kelvane::app {

/// "No skills saved yet.\n", or one "<id>  <description or title>" line per
/// skill.
std::string format_skill_list(const std::vector<skills::Skill>& skills);

/// One "<id>  recommended|available  <title>  <description>" line per
/// curated skill, in table order; without a profile every one is
/// recommended.
std::string format_marketplace(const std::optional<repo_profile::RepoProfile>& profile);

/// Runs the subcommand (absent: list). The marketplace consults the
/// repository profile of the context's directory (none when it is not
/// known). Errors of the skill and suggestion operations pass through
/// unchanged.
void skills_command(const CommandContext& ctx, const cli::SkillsArgs& args);

}  // namespace kelvane::app
