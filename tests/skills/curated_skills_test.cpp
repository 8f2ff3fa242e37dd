/*
 * Pins a fixed table of built-in skills and follows an entry from that table to disk and back.
 * Lookup cleans the id it is given and finds the entry, installation writes that entry's text as a
 * SKILL.md, and the general skill functions then list and render the result. Recommendations
 * choose entries from language names and manifest paths. Tests that write use their own temporary
 * directory, so they share no files.
 */
#include "skills/curated_skills.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "error/error.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::skills {
namespace {

// Keeps the input order, so comparing the result checks order as well as membership.
std::vector<std::string> ids_of(const std::vector<CuratedSkill>& skills) {
  std::vector<std::string> out;
  for (const CuratedSkill& s : skills) out.emplace_back(s.id);
  return out;
}

TEST(CuratedSkills, TableHoldsTheFourBuiltInsExactly) {
  // The size is asserted, not just expected, because the indexing below would run past the end of
  // a shorter table.
  const auto& table = curated_skills();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(ids_of(table), (std::vector<std::string>{"rust-verifier", "node-workflow", "python-test-loop",
                                                     "agentic-review"}));
  EXPECT_EQ(
      table[0].content,
      "# Rust Verifier\n\nUse this skill when editing a Rust crate. Inspect Cargo.toml, prefer targeted "
      "`cargo test` or `cargo check` commands first, and only broaden verification after the relevant "
      "package or fixture passes. Avoid editing generated target artifacts.\n");
  EXPECT_EQ(
      table[1].content,
      "# Node Workflow\n\nUse this skill for Node, Next.js, Vite, or TypeScript projects. Read package.json "
      "scripts before running checks, prefer existing npm/pnpm/yarn commands, and avoid dependency "
      "installs unless the task explicitly needs them.\n");
  EXPECT_EQ(
      table[2].content,
      "# Python Test Loop\n\nUse this skill for Python projects. Inspect pyproject.toml, setup.cfg, "
      "tox.ini, and pytest.ini for test configuration. Prefer focused pytest runs before broad suites and "
      "avoid changing lockfiles unless required.\n");
  EXPECT_EQ(table[3].content,
            "# Agentic Review\n\nUse this skill when reviewing workstream output. Check changed paths, "
            "verification commands, risky files, missing tests, and whether the patch has a clear rollback "
            "path. Prefer concrete findings over broad style commentary.\n");
  EXPECT_EQ(table[0].description, "Use Cargo metadata and targeted tests before broad Rust verification.");
  EXPECT_EQ(table[1].description, "Work through package scripts and keep dependency churn deliberate.");
  EXPECT_EQ(table[2].description, "Use pytest and project config to drive focused Python repairs.");
  EXPECT_EQ(table[3].description, "Review agent-created diffs for risk, tests, and rollback clarity.");
}

// " Node Workflow " is trimmed, lower-cased and hyphenated before the search. The error quotes the
// cleaned id, 'not-here', and not the caller's text.
TEST(CuratedSkills, LookupSanitizesAndNamesTheMissingId) {
  EXPECT_EQ(curated_skill(" Node Workflow ").id, "node-workflow");
  try {
    curated_skill("Not Here");
    // Without this line a lookup that returned normally would pass the test unnoticed.
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "curated skill 'not-here' not found");
  }
}

TEST(CuratedSkills, InstallWritesTheTrimmedContent) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "skills";
  const Skill s = install_curated_skill(dir, "Node Workflow");
  EXPECT_EQ(s.id, "node-workflow");
  EXPECT_EQ(s.title, "Node Workflow");
  // The description comes from the first text line below the heading in the installed file, not
  // from the table's own description field, which reads differently.
  EXPECT_EQ(
      s.description,
      "Use this skill for Node, Next.js, Vite, or TypeScript projects. Read package.json scripts before "
      "running checks, prefer existing npm/pnpm/yarn commands, and avoid dependency installs unless the "
      "task explicitly needs them.");
  std::ifstream in(dir / "node-workflow" / "SKILL.md", std::ios::binary);
  const std::string file(std::istreambuf_iterator<char>(in), {});
  // Installation trims the final newline of the table text, so one is added back before comparing.
  EXPECT_EQ(file + "\n", curated_skill("node-workflow").content);
  EXPECT_EQ(render_skill_context({s}),
            "Loaded skills:\n\n--- SKILL node-workflow (Node Workflow) ---\n" + file + "\n");
}

TEST(CuratedSkills, InstalledBuiltInsAreListedWithUserSkills) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "skills";
  for (const CuratedSkill& s : curated_skills()) install_curated_skill(dir, s.id);
  // This content has no heading of its own, so the title is built from the id: "my-own" gives "My
  // Own".
  create_skill(dir, "my-own", std::nullopt, "Do it my way.");
  std::vector<std::string> listed;
  for (const Skill& s : list_skills(dir)) listed.push_back(s.id + " | " + s.title);
  // The listing is sorted by id, so "my-own" comes second although it was created last.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "agentic-review | Agentic Review", "my-own | My Own", "node-workflow | Node Workflow",
                        "python-test-loop | Python Test Loop", "rust-verifier | Rust Verifier"}));
}

TEST(CuratedSkills, Recommendations) {
  struct Case {
    const char* name;
    std::vector<std::string> languages;
    std::vector<std::string> manifests;
    std::vector<std::string> expected;
  };
  // The review skill closes every expected list, even when nothing is known. A manifest counts
  // when it sits in a subdirectory. In the last case Rust is signalled twice but listed once, "go"
  // adds nothing, and the result follows table order although "python" was given before "rust".
  const Case cases[] = {
      {"nothing known", {}, {}, {"agentic-review"}},
      {"rust in lower case", {"rust"}, {}, {"rust-verifier", "agentic-review"}},
      {"pyproject path", {}, {"sub/pyproject.toml"}, {"python-test-loop", "agentic-review"}},
      {"typescript", {"TypeScript"}, {}, {"node-workflow", "agentic-review"}},
      {"next config listed once",
       {"javascript"},
       {"package.json", "next.config.js"},
       {"node-workflow", "agentic-review"}},
      {"several",
       {"go", "python", "rust"},
       {"Cargo.toml"},
       {"rust-verifier", "python-test-loop", "agentic-review"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(recommended_curated_skills(c.languages, c.manifests)), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::skills
