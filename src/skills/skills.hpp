#pragma once
// Skills: Markdown instruction texts kept on disk as
// <skills dir>/<skill id>/SKILL.md (UTF-8, at most 32768 bytes) and given
// whole to the model when loaded for a turn; plus the text block that places
// loaded skills in the model's context.
//
// Every id from outside is sanitized first (lower-case ASCII letters, digits,
// "-" and "_" only), so an id can never leave the skills directory.
// All functions are synchronous, keep no state, and may run on any thread;
// concurrent writers of one skill are not coordinated. Uses nothing above
// the base layer.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/data.hpp"

namespace kelvane::skills {

/// Largest accepted "SKILL.md", in bytes.
inline constexpr std::size_t kMaxSkillBytes = 32768;

/// The file that holds a skill inside its directory.
inline constexpr std::string_view kSkillFileName = "SKILL.md";

/// One loaded skill.
struct Skill {
  /// The sanitized id, equal to the name of the skill's directory.
  std::string id;
  /// <skills dir>/<id>/SKILL.md.
  std::filesystem::path path;
  /// The file's first "# " heading, else the humanized id.
  std::string title;
  /// The first non-blank line that does not begin with "#", trimmed.
  std::optional<std::string> description;
  /// The whole file text.
  std::string content;

  bool operator==(const Skill&) const = default;
};

/// The normalised form of a skill id. Throws "skill id cannot be empty" or
/// "skill id cannot be empty after sanitization".
std::string sanitize_skill_id(std::string_view id);

/// "rust-verifier" -> "Rust Verifier". Never fails.
std::string humanize_skill_id(std::string_view id);

/// Loads the skill `id` (sanitized first). Throws "read {path}" over the
/// system error (missing, unreadable or non-UTF-8 file) or
/// "skill {id} is {n}KB, exceeds 32KB limit".
Skill load_skill(const std::filesystem::path& skills_dir, std::string_view id);

/// `load_skill`, or nothing when there is no skill `id`: an id that
/// sanitizes to nothing, or no SKILL.md under its directory. A skill that
/// is there but does not load (unreadable, not UTF-8, too big) still throws.
std::optional<Skill> find_skill(const std::filesystem::path& skills_dir, std::string_view id);

/// Every loadable skill, sorted by id. A missing directory gives an empty
/// list; a skill directory that fails to load is skipped with a warning;
/// entries that are not themselves directories (symbolic links included)
/// are ignored. Throws "read {dir}" when the directory cannot be opened.
std::vector<Skill> list_skills(const std::filesystem::path& skills_dir);

/// Writes <skills dir>/<id>/SKILL.md (replacing an earlier one whole, through
/// a temporary file; a link there is written through) and returns the skill
/// loaded back. Content that, trimmed, begins with "#" is written as it is
/// (trimmed); otherwise a heading from the humanized id and the description
/// (when not blank) are put before it. Throws "skill content cannot be
/// empty" and the size message of `load_skill` before anything is written,
/// then "create {dir}", "write {path}", and the errors of `load_skill`.
Skill create_skill(const std::filesystem::path& skills_dir, std::string_view id,
                   const std::optional<std::string>& description, std::string_view content);

/// "Loaded skills:\n" followed by one block per skill, or "" for none.
std::string render_skill_context(const std::vector<Skill>& skills);

/// The JSON object value of a skill ("content", "description" (null when
/// none), "id", "path", "title"). Throws "path contains invalid UTF-8
/// characters".
kelvane::json::Data skill_data(const Skill& skill);
/// `skill_data` as the library's value. A template, so that only a file
/// that reads the value makes the library's code for it.
template <class Json = nlohmann::json>
Json skill_to_json(const Skill& skill) {
  kelvane::json::Data data = skill_data(skill);
  return std::move(static_cast<Json&>(*data));
}

}  // namespace kelvane::skills
