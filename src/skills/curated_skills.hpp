#pragma once
// The four built-in skills, how they are recommended for a repository (from
// its profile's languages and manifests), and installing one into the skills
// directory.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skills.hpp"

namespace kelvane::skills {

/// One built-in skill: a constant record.
struct CuratedSkill {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  /// The Markdown text that installing writes as "SKILL.md".
  std::string_view content;
  /// Keywords matched (ASCII case-insensitively, as substrings) against a
  /// repository's languages and manifests.
  std::vector<std::string_view> languages;
  std::vector<std::string_view> manifests;
};

/// The built-in skills, in recommendation order.
const std::vector<CuratedSkill>& curated_skills();

/// The built-in skill named by `id` (sanitized first). Throws the
/// sanitizing errors or "curated skill '{id}' not found".
const CuratedSkill& curated_skill(std::string_view id);

/// Writes the built-in skill `id` into the skills directory (replacing an
/// earlier copy) and returns it loaded back. Errors as `curated_skill` and
/// `create_skill`.
Skill install_curated_skill(const std::filesystem::path& skills_dir, std::string_view id);

/// The built-in skills that suit a repository with these languages and
/// manifests, in table order; "agentic-review" is always among them.
std::vector<CuratedSkill> recommended_curated_skills(const std::vector<std::string>& languages,
                                                     const std::vector<std::string>& manifests);

}  // namespace kelvane::skills
