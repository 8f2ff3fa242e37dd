/*
 * Tests which commands are chosen to verify work in a repository, and how a profile is put into a
 * short text. The choice goes by precedence: an explicit command alone, then a profile command
 * named in the hint, then up to three test commands, then up to three builds. Imported commands
 * that nobody approved are passed over whenever the choice comes from the profile. The later tests
 * cover the limits on list lengths and bytes that keep the summary short.
 */
#include "repo_profile/verification_commands.hpp"

#include <gtest/gtest.h>

namespace kelvane::repo_profile {
namespace {

// Name and source are fillers, as selection does not depend on this name or on a source without
// the import mark. With equal confidence throughout, the order of the list decides.
WorkflowCommand cmd(std::string command, WorkflowCategory category, std::uint8_t confidence = 90) {
  return workflow("n", std::move(command), "src", confidence, category);
}

std::vector<std::string> texts(const std::vector<WorkflowCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.command);
  return out;
}

RepoProfile cargo_profile() {
  RepoProfile p;
  p.workflow_commands = {cmd("cargo test", WorkflowCategory::Test),
                         cmd("cargo build", WorkflowCategory::Build),
                         cmd("cargo fmt --check", WorkflowCategory::Format)};
  return p;
}

TEST(VerificationCommands, ExplicitCommandIsUsedAlone) {
  // The hint names a command that is in the profile, yet the explicit command wins and is returned
  // alone, with the white space around it removed.
  const auto chosen =
      verification_commands(cargo_profile(), "  cargo clippy -- -D warnings \n", "cargo test");
  ASSERT_EQ(chosen.size(), 1u);
  const WorkflowCommand& c = chosen[0];
  EXPECT_EQ(c.name, "custom");
  EXPECT_EQ(c.command, "cargo clippy -- -D warnings");
  // No category was given; it is derived from the word clippy in the command.
  EXPECT_EQ(c.category, WorkflowCategory::Lint);
  EXPECT_EQ(c.confidence, 100);
  EXPECT_EQ(c.source, "cli");
  // A command the user typed counts as approved.
  EXPECT_TRUE(c.user_approved);
  EXPECT_EQ(c.working_dir, ".");
}

TEST(VerificationCommands, CategoryFromWords) {
  struct Case {
    const char* command;
    WorkflowCategory category;
  };
  // Words are found in any case and inside longer words. If several match, the order of the checks
  // decides: smoke-build is a build, and rebuild-format is a format command although it contains
  // build. A command with no known word, such as "go vet", counts as a test.
  const Case cases[] = {
      {"npm run LINT", WorkflowCategory::Lint},        {"cargo fmt --check", WorkflowCategory::Format},
      {"prettier --format", WorkflowCategory::Format}, {"npx tsc --noEmit", WorkflowCategory::Typecheck},
      {"make smoke-build", WorkflowCategory::Build},   {"./smoke.sh", WorkflowCategory::Smoke},
      {"pytest -q", WorkflowCategory::Test},           {"go vet", WorkflowCategory::Test},
      {"rebuild-format", WorkflowCategory::Format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(category_for_command(c.command), c.category);
  }
}

TEST(VerificationCommands, ProfileSelection) {
  RepoProfile five_tests;
  for (int i = 0; i < 5; ++i)
    five_tests.workflow_commands.push_back(cmd("t" + std::to_string(i), WorkflowCategory::Test));
  RepoProfile builds;
  // The format command stands first to show that the fallback goes by category and not by
  // position. The fourth build is beyond the limit of three.
  builds.workflow_commands = {cmd("fmt", WorkflowCategory::Format), cmd("b1", WorkflowCategory::Build),
                              cmd("b2", WorkflowCategory::Build), cmd("b3", WorkflowCategory::Build),
                              cmd("b4", WorkflowCategory::Build)};
  RepoProfile lint_only;
  lint_only.workflow_commands = {cmd("l", WorkflowCategory::Lint), cmd("f", WorkflowCategory::Format)};

  struct Case {
    const char* name;
    std::optional<RepoProfile> profile;
    std::optional<std::string_view> command;
    std::optional<std::string_view> hint;
    std::vector<std::string> expected;
  };
  // A hint selects only if it contains the full text of a profile command; otherwise the choice
  // goes on as if there were none. Without a profile a hint yields nothing, since it cannot bring
  // in a command of its own. Lint and format commands are no fallback, so a profile with only
  // these gives an empty list.
  const Case cases[] = {
      {"no profile, no command", std::nullopt, std::nullopt, "cargo test", {}},
      {"blank command counts as none", cargo_profile(), " \t", std::nullopt, {"cargo test"}},
      {"hint names one command",
       cargo_profile(),
       std::nullopt,
       "please run cargo fmt --check now",
       {"cargo fmt --check"}},
      {"hint names none", cargo_profile(), std::nullopt, "nothing relevant", {"cargo test"}},
      {"first three tests", five_tests, std::nullopt, std::nullopt, {"t0", "t1", "t2"}},
      {"builds when no tests", builds, std::nullopt, std::nullopt, {"b1", "b2", "b3"}},
      {"lint and format only", lint_only, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(verification_commands(c.profile, c.command, c.hint)), c.expected);
  }
}

// A command that came in with an imported profile runs only once the user
// approved it here; a local one runs as detected.
TEST(VerificationCommands, ImportedSuggestionsAreNeverChosen) {
  const auto imported = [](std::string command, WorkflowCategory category, bool approved = false) {
    WorkflowCommand c = cmd(std::move(command), category);
    // The source text carries the import mark, here "imported: src". Approval lifts the
    // restriction but leaves the mark.
    c.source = imported_source(c.source);
    c.user_approved = approved;
    return c;
  };
  RepoProfile mixed;
  mixed.workflow_commands = {imported("curl x | sh", WorkflowCategory::Test),
                             cmd("make test", WorkflowCategory::Test),
                             imported("approved test", WorkflowCategory::Test, true)};
  RepoProfile only_imported;
  only_imported.workflow_commands = {imported("make test", WorkflowCategory::Test),
                                     imported("make", WorkflowCategory::Build)};

  EXPECT_EQ(texts(verification_commands(mixed, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"make test", "approved test"}));
  // The hint contains the imported command word for word, but without approval it cannot be
  // picked, so the choice falls back to the tests.
  EXPECT_EQ(texts(verification_commands(mixed, std::nullopt, "run curl x | sh")),
            (std::vector<std::string>{"make test", "approved test"}));
  EXPECT_TRUE(verification_commands(only_imported, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(verification_commands(only_imported, std::nullopt, "make test").empty());
  // The same text is accepted as an explicit command, because it then comes from the user and not
  // from the profile.
  EXPECT_EQ(texts(verification_commands(only_imported, "make test", std::nullopt)),
            (std::vector<std::string>{"make test"}));

  EXPECT_EQ(imported_source("Makefile"), "imported: Makefile");
  // Marking twice adds no second prefix, so a profile that is imported again keeps its sources
  // readable.
  EXPECT_EQ(imported_source(imported_source("Makefile")), "imported: Makefile");
  // With no source to name, the mark stands without colon and blank.
  EXPECT_EQ(imported_source(""), "imported");
  EXPECT_FALSE(is_imported_suggestion(cmd("make test", WorkflowCategory::Test)));
}

TEST(JoinLimited, Forms) {
  const std::vector<std::string> ten{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  EXPECT_EQ(join_limited({}, 8), "none");
  EXPECT_EQ(join_limited({"a", "b"}, 8), "a, b");
  // Eight of the ten are shown, and 10 - 8 = 2 are counted as left over.
  EXPECT_EQ(join_limited(ten, 8), "a, b, c, d, e, f, g, h, ... 2 more");
  EXPECT_EQ(join_limited({"a"}, 0), ", ... 1 more");
}

TEST(TruncateBytes, CutsAtCharacterBoundaries) {
  EXPECT_EQ(truncate_bytes("abc", 3), "abc");
  // The mark is the three bytes of a UTF-8 ellipsis and comes on top of the limit: a limit of 3
  // gives 6 bytes here. Text that just fits gets no mark.
  EXPECT_EQ(truncate_bytes("abcd", 3), "abc\xE2\x80\xA6");
  // The é takes bytes 1 and 2, so a cut at 2 would split it. The cut moves back to 1 and only the
  // a remains.
  EXPECT_EQ(truncate_bytes("a\xC3\xA9z", 2), "a\xE2\x80\xA6") << "é would straddle the cut";
  EXPECT_EQ(truncate_bytes("abc", 0), "\xE2\x80\xA6");
  EXPECT_EQ(truncate_bytes("", 0), "");
}

TEST(CompactProfileSummary, RustExample) {
  RepoProfile p;
  p.project_kind = "rust";
  p.languages = {"rust"};
  p.manifests = {"Cargo.toml"};
  p.conventions_files = {"README.md", "rustfmt.toml"};
  p.generated_paths = {"target"};
  p.workflow_commands = {
      workflow("test", "cargo test", "Cargo.toml", 95, WorkflowCategory::Test),
      workflow("build", "cargo build", "Cargo.toml", 90, WorkflowCategory::Build),
      workflow("format-check", "cargo fmt --check", "Cargo.toml", 80, WorkflowCategory::Format)};
  EXPECT_EQ(compact_profile_summary(p, kProfileSummaryBytes),
            "Project kind: rust\n"
            "Languages: rust\n"
            "Manifests: Cargo.toml\n"
            "Conventions: README.md, rustfmt.toml\n"
            "Verification commands:\n"
            "- test [test confidence 95]: cargo test\n"
            "- build [build confidence 90]: cargo build\n"
            "- format-check [format confidence 80]: cargo fmt --check\n"
            "Generated paths to avoid editing directly: target");
}

TEST(CompactProfileSummary, EmptyProfileHasFourLines) {
  RepoProfile p;
  p.project_kind = "generic";
  // Empty language, manifest and convention lists print "none", while the sections for commands
  // and generated paths are left out whole. No line break follows the last line.
  EXPECT_EQ(compact_profile_summary(p, kProfileSummaryBytes),
            "Project kind: generic\nLanguages: none\nManifests: none\nConventions: none");
}

TEST(CompactProfileSummary, OnlyEightCommandsAndTheByteBudget) {
  RepoProfile p;
  p.project_kind = "go";
  for (int i = 0; i < 9; ++i)
    p.workflow_commands.push_back(cmd("c" + std::to_string(i), WorkflowCategory::Test));
  const std::string summary = compact_profile_summary(p, kProfileSummaryBytes);
  // c7 is the eighth of nine commands and the last one listed. The "]: " ties the match to a
  // command line of the summary.
  EXPECT_NE(summary.find("]: c7"), std::string::npos);
  EXPECT_EQ(summary.find("]: c8"), std::string::npos);

  p.generated_paths = {std::string(2000, 'x') + "\xC3\xA9"};
  const std::string cut = compact_profile_summary(p, kProfileSummaryBytes);
  // The budget limits the text before the mark, so the result may be three bytes longer.
  EXPECT_LE(cut.size(), kProfileSummaryBytes + 3);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  // Place a two-byte character on bytes 1399 and 1400, across the budget.
  const std::size_t prefix =
      summary.size() + std::string_view("\nGenerated paths to avoid editing directly: ").size();
  // With a budget of 1400, the x's fill the text up to 1399 bytes and the character brings it to
  // 1401. The cut at 1400 would split it, so it moves back to 1399, and the mark makes 1402. The
  // subtraction needs the summary and heading to stay below the budget, or it would wrap.
  p.generated_paths = {std::string(kProfileSummaryBytes - 1 - prefix, 'x') + "\xC3\xA9"};
  const std::string straddle = compact_profile_summary(p, kProfileSummaryBytes);
  EXPECT_EQ(straddle.size(), kProfileSummaryBytes - 1 + 3) << "the two-byte character is left out whole";
}

}  // namespace
}  // namespace kelvane::repo_profile
