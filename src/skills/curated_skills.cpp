/*
 * Keeps the built-in skill texts in one constant table and picks from it by id or by what a
 * repository contains. An id is sanitized before it is compared, and installing hands the record
 * found to create_skill, so a built-in skill ends up on disk like one written by hand.
 * Recommending lower-cases both the repository's names and the table's keywords, then looks for
 * each keyword inside each name.
 */
#include "skills/curated_skills.hpp"

#include <algorithm>

#include "error/error.hpp"
#include "text/unicode.hpp"

namespace kelvane::skills {
namespace {

// The haystacks must be lower-cased already; only the needle is lowered here. The keyword may sit
// anywhere in a name, so "vite.config" is found in "web/vite.config.ts".
bool any_contains(const std::vector<std::string>& lowered_haystacks, std::string_view needle) {
  const std::string lowered = text::ascii_lower(needle);
  return std::any_of(lowered_haystacks.begin(), lowered_haystacks.end(),
                     [&](const std::string& h) { return h.find(lowered) != std::string::npos; });
}

std::vector<std::string> lowered_all(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& s : items) out.push_back(text::ascii_lower(s));
  return out;
}

}  // namespace

// Built on the first call and kept until the program ends. The records hold views of string
// literals, so references to them and copies of them stay valid without owning any text.
const std::vector<CuratedSkill>& curated_skills() {
  static const std::vector<CuratedSkill> kTable = {
      {"rust-verifier",
       "Rust Verifier",
       "Use Cargo metadata and targeted tests before broad Rust verification.",
       "# Rust Verifier\n\nUse this skill when editing a Rust crate. Inspect Cargo.toml, prefer targeted "
       "`cargo "
       "test` or `cargo check` commands first, and only broaden verification after the relevant package or "
       "fixture passes. Avoid editing generated target artifacts.\n",
       {"Rust"},
       {"Cargo.toml"}},
      {"node-workflow",
       "Node Workflow",
       "Work through package scripts and keep dependency churn deliberate.",
       "# Node Workflow\n\nUse this skill for Node, Next.js, Vite, or TypeScript projects. Read package.json "
       "scripts before running checks, prefer existing npm/pnpm/yarn commands, and avoid dependency installs "
       "unless the task explicitly needs them.\n",
       {"JavaScript", "TypeScript"},
       {"package.json", "next.config", "vite.config"}},
      {"python-test-loop",
       "Python Test Loop",
       "Use pytest and project config to drive focused Python repairs.",
       "# Python Test Loop\n\nUse this skill for Python projects. Inspect pyproject.toml, setup.cfg, "
       "tox.ini, and "
       "pytest.ini for test configuration. Prefer focused pytest runs before broad suites and avoid changing "
       "lockfiles unless required.\n",
       {"Python"},
       {"pyproject.toml", "pytest.ini", "setup.cfg", "tox.ini"}},
      {"agentic-review",
       "Agentic Review",
       "Review agent-created diffs for risk, tests, and rollback clarity.",
       "# Agentic Review\n\nUse this skill when reviewing workstream output. Check changed paths, "
       "verification "
       "commands, risky files, missing tests, and whether the patch has a clear rollback path. Prefer "
       "concrete "
       "findings over broad style commentary.\n",
       {},
       {}},
  };
  return kTable;
}

// Only the argument is sanitized, so table ids must be written in sanitized form or they could
// never be found. "Rust Verifier" becomes "rust-verifier" and matches; "rust_verifier" keeps its
// underscore and does not.
const CuratedSkill& curated_skill(std::string_view id) {
  const std::string sanitized = sanitize_skill_id(id);
  for (const CuratedSkill& s : curated_skills()) {
    if (s.id == sanitized) return s;
  }
  throw Error("curated skill '" + sanitized + "' not found");
}

Skill install_curated_skill(const std::filesystem::path& skills_dir, std::string_view id) {
  const CuratedSkill& skill = curated_skill(id);
  // The table's contents begin with "#", so create_skill writes them without adding the
  // description. The returned skill's description is therefore the first plain line of the
  // content, not the one in the table.
  return create_skill(skills_dir, skill.id, std::string(skill.description), skill.content);
}

std::vector<CuratedSkill> recommended_curated_skills(const std::vector<std::string>& languages,
                                                     const std::vector<std::string>& manifests) {
  const std::vector<std::string> langs = lowered_all(languages);
  const std::vector<std::string> files = lowered_all(manifests);
  std::vector<CuratedSkill> out;
  for (const CuratedSkill& s : curated_skills()) {
    // This entry has no keywords, so without the test by id it would never be chosen. With both
    // input lists empty it is the only result.
    const bool always = s.id == "agentic-review";
    const bool by_language = std::any_of(s.languages.begin(), s.languages.end(),
                                         [&](std::string_view k) { return any_contains(langs, k); });
    const bool by_manifest = std::any_of(s.manifests.begin(), s.manifests.end(),
                                         [&](std::string_view k) { return any_contains(files, k); });
    // One test per table entry, so a skill that matches by language and by manifest is still added
    // once.
    if (always || by_language || by_manifest) out.push_back(s);
  }
  return out;
}

}  // namespace kelvane::skills
