// End-to-end: `kelvane skills` in a temporary home.
#include "app/commands/store/skills_command.hpp"

#include <gtest/gtest.h>

#include "sqlite/sqlite.hpp"
#include "state/suggestion_store.hpp"
#include "support/files.hpp"
#include "support/kelvane_home.hpp"

namespace kelvane::app {
namespace {

using testing::KelvaneHome;
using testing::mask_times;
using testing::write_file;

// Builds the whole expected marketplace listing. The arguments are the status words of the three
// skills whose status changes between the checks; agentic-review stays recommended in all of them.
std::string marketplace(const char* rust, const char* node, const char* python) {
  return std::string("rust-verifier  ") + rust +
         "  Rust Verifier  Use Cargo metadata and targeted tests before broad Rust verification.\n"
         "node-workflow  " +
         node +
         "  Node Workflow  Work through package scripts and keep dependency churn deliberate.\n"
         "python-test-loop  " +
         python +
         "  Python Test Loop  Use pytest and project config to drive focused Python repairs.\n"
         "agentic-review  recommended  Agentic Review  Review agent-created diffs for risk, tests, and "
         "rollback "
         "clarity.\n";
}

// Runs create, install, list and show in one home, so the list has to hold exactly the skills
// whose creation succeeded, ordered by id and not by when they were saved.
TEST(SkillsCommand, NewShowInstallAndListTogether) {
  KelvaneHome home;
  // The messages print full paths, and the home is temporary, so the expected texts are built
  // around this directory.
  const std::string dir = home.skills_dir().string();
  // Has no pattern flag, unlike a step that expects a generated id: a skill's id comes from the
  // name given, so the output is known in full.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err = {};
  };
  // The id is worked out from the name: "../Release Notes" becomes release-notes,
  // "../../etc/passwd" becomes etc-passwd, and "///" leaves nothing and is refused. Content
  // without a heading gets one made from the name, while content starting with "# Checklist" keeps
  // its own. `show` looks the id up the same way, so "Release-Notes" finds release-notes, and it
  // adds a line feed after the file's own last one.
  const Step steps[] = {
      {{"skills"}, 0, "No skills saved yet.\n"},
      // Path characters never leave the skills directory: the id is sanitised.
      {{"skills", "new", "../Release Notes", "--description", "Write the notes", "Collect merged PRs."},
       0,
       "Saved skill release-notes at " + dir + "/release-notes/SKILL.md.\n"},
      {{"skills", "new", "checklist", "# Checklist\n\n- [ ] tests"},
       0,
       "Saved skill checklist at " + dir + "/checklist/SKILL.md.\n"},
      {{"skills", "new", "///", "x"}, 1, "", "skill id cannot be empty"},
      {{"skills", "new", "blank", "  \n "}, 1, "", "skill content cannot be empty"},
      {{"skills", "install", "rust-verifier"},
       0,
       "Installed curated skill rust-verifier at " + dir + "/rust-verifier/SKILL.md.\n"},
      {{"skills", "install", "left-pad"}, 1, "", "curated skill 'left-pad' not found"},
      // A skill without a description line is listed by its title.
      {{"skills", "list"},
       0,
       "checklist  - [ ] tests\n"
       "release-notes  Write the notes\n"
       "rust-verifier  Use this skill when editing a Rust crate. Inspect Cargo.toml, prefer targeted `cargo "
       "test` or "
       "`cargo check` commands first, and only broaden verification after the relevant package or fixture "
       "passes. "
       "Avoid editing generated target artifacts.\n"},
      {{"skills", "show", "Release-Notes"},
       0,
       "# Release Notes\n\nWrite the notes\n\nCollect merged PRs.\n\n"},
      {{"skills", "show", "../../etc/passwd"}, 1, "", "read " + dir + "/etc-passwd/SKILL.md"},
  };
  for (const Step& step : steps) {
    // The last argument is enough to tell the steps apart in a failure message.
    SCOPED_TRACE(step.args.back());
    const testing::BinaryResult r = home.kelvane(step.args);
    EXPECT_EQ(r.exit_code, step.status) << r.err;
    EXPECT_EQ(r.out, step.out);
    if (step.status == 1) {
      EXPECT_NE(r.err.find(step.err), std::string::npos) << r.err;
    }
  }
  // The name as typed must not have become a directory under the data directory either.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "Release Notes"));
}

// The recommendations depend on the profile that `learn` stores for the repository the command
// runs in. The same listing is checked with no profile, with a Rust profile, and with a damaged
// one, which must give the same result as none.
TEST(SkillsCommand, MarketplaceFollowsTheLearnedProfile) {
  KelvaneHome home;
  const std::filesystem::path repo = home.path() / "crate";
  // The manifest is what the repository has to show that it is a Rust crate; it holds nothing for
  // Node or Python, so those two skills drop to available once it is learned.
  write_file(repo, "Cargo.toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\n");
  std::filesystem::create_directories(repo / ".git");

  // Not learned yet: every curated skill is recommended.
  EXPECT_EQ(home.kelvane({"skills", "marketplace"}, repo).out,
            marketplace("recommended", "recommended", "recommended"));
  // ASSERT, because without a stored profile the checks that follow would have nothing to read or
  // damage.
  ASSERT_EQ(home.kelvane({"learn"}, repo).exit_code, 0);
  EXPECT_EQ(home.kelvane({"skills", "marketplace"}, repo).out,
            marketplace("recommended", "available", "available"));
  // A profile that cannot be read only means "no profile".
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir() / "repo-profiles")) {
    // The stream is a temporary: it truncates the file, writes, and closes at the end of the
    // statement, so the broken text is on disk before the next command runs. Going through the
    // directory avoids having to know the profile's file name.
    std::ofstream(entry.path()) << "{not json";
  }
  const testing::BinaryResult r = home.kelvane({"skills", "marketplace"}, repo);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, marketplace("recommended", "recommended", "recommended"));
}

// Takes one suggestion to a saved skill and the other to rejection. The name "Deploy Steps" is
// already shown as the id deploy-steps while pending, and the same id is used for the saved skill.
TEST(SkillsCommand, SuggestionsAreListedAppliedAndRejected) {
  KelvaneHome home;
  std::string applied_id;
  std::string rejected_id;
  {
    // Closed at the end of the scope, before the program is run on the same home.
    const state::LocalState state = home.state();
    applied_id =
        state.suggestions()
            .suggest_skill("Deploy Steps", "Deploy the shop", "Run make deploy after tests.", std::nullopt)
            .id;
    rejected_id =
        state.suggestions().suggest_skill("noise", "Noise", "Nothing useful.", std::string("guess")).id;
  }
  const testing::BinaryResult pending = home.kelvane({"skills", "pending"});
  // The listing gives time, suggestion id, skill id and title; neither the content nor the reason
  // "guess" appears in it.
  EXPECT_EQ(mask_times(pending.out),
            "T  " + applied_id + "  deploy-steps  Deploy the shop\nT  " + rejected_id + "  noise  Noise\n");
  EXPECT_EQ(home.kelvane({"skills", "apply", applied_id}).out,
            "Applied suggestion " + applied_id + " as skill deploy-steps.\n");
  EXPECT_EQ(home.kelvane({"skills", "reject", rejected_id}).out,
            "Rejected skill suggestion " + rejected_id + ".\n");
  EXPECT_EQ(home.kelvane({"skills", "pending"}).out, "No pending skill suggestions.\n");
  // The suggestion's title becomes the skill's description.
  EXPECT_EQ(home.kelvane({"skills"}).out, "deploy-steps  Deploy the shop\n");

  // An unknown id must fail with nothing on standard output, so a script cannot take the call for
  // a success.
  const testing::BinaryResult missing = home.kelvane({"skills", "apply", "ss_missing"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("skill suggestion 'ss_missing' not found"), std::string::npos);
}

// The limit applies to the finished file, heading included, and holds for both `new` and `apply`.
// A refusal must leave an existing skill as it was and create no directory for a new one.
TEST(SkillsCommand, ATextOverTheLimitIsRefusedBeforeAnythingIsWritten) {
  KelvaneHome home;
  ASSERT_EQ(home.kelvane({"skills", "new", "notes", "Keep notes."}).exit_code, 0);
  const std::filesystem::path notes = home.skills_dir() / "notes" / "SKILL.md";
  const std::string before = testing::read_text(notes);
  // Fixes how short content is framed: a heading made from the name, a blank line, the content and
  // a line feed. The size calculations below depend on this.
  ASSERT_EQ(before, "# Notes\n\nKeep notes.\n");
  // With "# Notes", its two line feeds and the final one, the file would be 9 + 40000 + 1 = 40010
  // bytes, which is 39KB when divided by 1024 and rounded down.
  const std::string big(40000, 'x');
  // Storing an oversized suggestion succeeds; the limit is met when it is applied.
  const std::string suggestion =
      home.state().suggestions().suggest_skill("notes", "Big", big, std::nullopt).id;

  // "# Edge\n\n" and a final line feed frame the body: 32759 body bytes
  // make a file of exactly 32768, the largest accepted.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last case is one byte too large: 8 + 32760 + 1 = 32769. Sizes are rounded down in the
  // message, which is why it reads 32KB against a limit of 32KB.
  const Case refused[] = {
      {{"skills", "new", "notes", big}, "skill notes is 39KB, exceeds 32KB limit"},
      {{"skills", "apply", suggestion}, "skill notes is 39KB, exceeds 32KB limit"},
      {{"skills", "new", "fresh", big}, "skill fresh is 39KB, exceeds 32KB limit"},
      {{"skills", "new", "edge", std::string(32760, 'e')}, "skill edge is 32KB, exceeds 32KB limit"},
  };
  for (const Case& c : refused) {
    // The third argument is the skill or suggestion id; the last one can be the oversized text
    // itself.
    SCOPED_TRACE(c.args[2]);
    const testing::BinaryResult r = home.kelvane(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Compares against the text read before the refusals, so a truncated or partly written file
  // would be noticed.
  EXPECT_EQ(testing::read_text(notes), before);
  EXPECT_FALSE(std::filesystem::exists(home.skills_dir() / "fresh"));
  EXPECT_FALSE(std::filesystem::exists(home.skills_dir() / "edge"));
  // The refused suggestion is still there to be made smaller or rejected.
  EXPECT_EQ(mask_times(home.kelvane({"skills", "pending"}).out), "T  " + suggestion + "  notes  Big\n");

  // One byte less than the refused case is accepted, which puts the boundary at exactly 32768.
  const testing::BinaryResult edge = home.kelvane({"skills", "new", "edge", std::string(32759, 'e')});
  EXPECT_EQ(edge.exit_code, 0) << edge.err;
  EXPECT_EQ(std::filesystem::file_size(home.skills_dir() / "edge" / "SKILL.md"), 32768u);
}

// Covers two reasons for an apply to fail after the suggestion was found: a file that is too large
// and an id that sanitises to nothing. In both, the suggestion must keep its pending status so
// that it can still be rejected.
TEST(SkillsCommand, AnApplyTheSkillsRefuseLeavesTheSuggestionPending) {
  KelvaneHome home;
  struct Case {
    const char* name;
    std::string content;
    /// Stored over the suggestion's own skill id, as a damaged row would.
    const char* stored_skill_id;
    std::string err;
  };
  // The first text makes 7 + 40960 + 1 = 40968 bytes with its heading, reported as 40KB. The null
  // id leaves that row as it was stored.
  const Case cases[] = {
      {"too large", std::string(40 * 1024, 'x'), nullptr, "skill big is 40KB, exceeds 32KB limit"},
      {"unsafe id", "Small enough.", "///", "skill id cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays open while the program runs, so the same handle can read afterwards what the program
    // left in the database.
    const state::LocalState state = home.state();
    const std::string id = state.suggestions().suggest_skill("big", "Big", c.content, std::nullopt).id;
    if (c.stored_skill_id != nullptr) {
      // Changes the row directly in SQL, after suggest_skill has done its own work on the id
      // "big".
      sqlite::Connection conn = state.connect();
      auto stmt = conn.prepare("UPDATE skill_suggestions SET skill_id = ?1 WHERE id = ?2");
      stmt.bind(1, std::string(c.stored_skill_id));
      stmt.bind(2, id);
      stmt.run();
    }
    const testing::BinaryResult r = home.kelvane({"skills", "apply", id});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(home.skills_dir() / "big"));
    const auto pending = state.suggestions().list_skill_suggestions();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, id);
    EXPECT_EQ(pending[0].status, "pending");
    // Clears the suggestion, since the next case uses the same home and expects exactly one
    // pending entry.
    ASSERT_EQ(home.kelvane({"skills", "reject", id}).exit_code, 0);
  }
}

// An existing skill must be swapped for a new file and not overwritten in place, except that a
// link has to survive with its target updated.
TEST(SkillsCommand, RewritingASkillReplacesItsFileWhole) {
  KelvaneHome home;
  ASSERT_EQ(home.kelvane({"skills", "new", "notes", "Keep notes."}).exit_code, 0);
  const std::filesystem::path notes = home.skills_dir() / "notes" / "SKILL.md";
  // A reader that opened the old file reads all of it, not a truncated or
  // half-written one.
  std::ifstream reader(notes);
  // The reader was opened before this rewrite and is read after it. A replaced file stays readable
  // through a handle that is already open, whereas truncating it in place would show the reader
  // the new text.
  ASSERT_EQ(home.kelvane({"skills", "new", "notes", "Keep fewer notes."}).exit_code, 0);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "# Notes\n\nKeep notes.\n");
  EXPECT_EQ(testing::read_text(notes), "# Notes\n\nKeep fewer notes.\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(notes.parent_path())) {
    names.push_back(entry.path().filename());
  }
  // Exactly one name may remain, so a temporary file used for the swap must not be left behind.
  EXPECT_EQ(names, std::vector<std::string>{"SKILL.md"});

  // A SKILL.md that links elsewhere is written through and stays a link.
  const std::filesystem::path kept = home.path() / "dotfiles" / "linked.md";
  write_file(kept.parent_path(), "linked.md", "# Old\n");
  std::filesystem::create_directories(home.skills_dir() / "linked");
  // The link is set up by hand before the skill is saved; replacing the path itself would turn the
  // link into a plain file and leave the target with its old text.
  std::filesystem::create_symlink(kept, home.skills_dir() / "linked" / "SKILL.md");
  ASSERT_EQ(home.kelvane({"skills", "new", "linked", "# Linked\n\nNew text."}).exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(home.skills_dir() / "linked" / "SKILL.md"));
  // Content that brings its own heading is written as given, with no line feed added at the end.
  EXPECT_EQ(testing::read_text(kept), "# Linked\n\nNew text.");
}

}  // namespace
}  // namespace kelvane::app
