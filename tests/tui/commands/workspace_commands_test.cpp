// The workspace commands (learning the repository, verification, audit)
// and the agentic ones this build lacks, over a scratch repository.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "repo_profile/profile_store.hpp"
#include "session/store/event_builders.hpp"
#include "tui/loop_fixture.hpp"
#include "tui/transcript/resume_recap.hpp"

namespace kelvane::tui {
namespace {

using E = session::SessionEvent;

class WorkspaceCommandTest : public testing::LoopFixture, public ::testing::Test {
 protected:
  const config::AppPaths& paths() const { return controller_.config().paths; }

  /// Stores a profile of the workspace whose only commands are `commands`
  /// (name, command), all tests.
  void given_profile(const std::vector<std::pair<std::string, std::string>>& commands) const {
    repo_profile::RepoProfile profile = repo_profile::learn_profile(paths(), workspace_, true);
    profile.workflow_commands.clear();
    for (const auto& [name, command] : commands) {
      profile.workflow_commands.push_back(
          repo_profile::workflow(name, command, "cli", 90, repo_profile::WorkflowCategory::Test));
    }
    std::ofstream(repo_profile::profile_path(paths(), profile.repo_root))
        << repo_profile::to_pretty_json(profile);
  }
};

TEST_F(WorkspaceCommandTest, LearnRecordsTheProfileAndItsStatus) {
  { std::ofstream(workspace_ / "Cargo.toml") << "[package]\nname = \"x\"\n"; }
  enter("/learn");

  const auto profile = repo_profile::load_profile(paths(), workspace_);
  ASSERT_TRUE(profile);
  EXPECT_EQ(last_entry(),
            plain_entry("Repo profile updated", profile->repo_root.string() +
                                                    "\nProject kind: rust\nWorkflow commands: "
                                                    "test [test]: cargo test\n"
                                                    "build [build]: cargo build\n"
                                                    "format-check [format]: cargo fmt --check"));
  EXPECT_EQ(state_.status, "repo profile updated");
  EXPECT_EQ(state_.session.profile_state, repo_profile::ProfileState::Fresh);
  EXPECT_EQ(state_.session.profile_workflow_count, 3u);
  const std::vector<E> recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& updated = std::get<E::RepoProfileUpdated>(recorded[0].value);
  EXPECT_EQ(updated.repo_root, profile->repo_root);
  EXPECT_EQ(updated.repo_id, profile->repo_id);
  EXPECT_EQ(updated.workflow_count, 3u);
}

TEST_F(WorkspaceCommandTest, VerifyRunsEachCommandInOrder) {
  given_profile({{"ok", "true"}, {"bad", "exit 3"}});
  enter("/verify");

  ASSERT_GE(state_.transcript.entries.size(), 2u);
  const TranscriptEntry& passed = state_.transcript.entries[state_.transcript.entries.size() - 2];
  EXPECT_EQ(passed.title, "Verification passed");
  EXPECT_NE(passed.body.find("Command: true\nResult: exit 0"), std::string::npos) << passed.body;
  EXPECT_EQ(last_entry().title, "Verification failed");
  EXPECT_NE(last_entry().body.find("Result: exit 3"), std::string::npos) << last_entry().body;
  EXPECT_EQ(state_.status, "verification complete");

  const std::vector<E> recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(std::get<E::VerificationRun>(recorded[0].value).run.command, "true");
  EXPECT_EQ(std::get<E::VerificationRun>(recorded[1].value).run.command, "exit 3");
  EXPECT_EQ(std::get<E::VerificationRun>(recorded[1].value).trace, std::nullopt);
}

TEST_F(WorkspaceCommandTest, VerifyPrefersTheCommandsTheLastTurnSummaryNames) {
  given_profile({{"ok", "true"}, {"bad", "exit 3"}});
  state_.push_transcript_entry(plain_entry("Turn summary", "Commands: exit 3 (failed)"));
  enter("/verify");
  const std::vector<E> recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(std::get<E::VerificationRun>(recorded[0].value).run.command, "exit 3");
}

TEST_F(WorkspaceCommandTest, VerifyRefusals) {
  struct Case {
    const char* name;
    bool turn_active;
    std::string body;
  };
  const Case cases[] = {
      {"during a turn", true, "A turn is currently running."},
      // A workspace without manifests learns a profile without commands.
      {"nothing to run", false, "No verification commands were found. Run `/learn` first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.turn.active = c.turn_active;
    state_.status = "before";
    enter("/verify");
    EXPECT_EQ(last_entry(), plain_entry("Verification skipped", c.body));
    EXPECT_EQ(state_.status, "before");
    EXPECT_TRUE(events().empty());
  }
  EXPECT_TRUE(repo_profile::load_profile(paths(), workspace_).has_value());
}

TEST_F(WorkspaceCommandTest, AuditSummarisesTheSessionLog) {
  session_.append_event(kelvane::testing::user_event("first prompt"));
  enter("/audit");
  EXPECT_EQ(last_entry(), plain_entry("Audit", audit_text_from_events(session_.load_events())));
  EXPECT_NE(last_entry().body.find("Prompts: 1"), std::string::npos) << last_entry().body;
  EXPECT_EQ(state_.status, "audit generated");
}

TEST_F(WorkspaceCommandTest, AgenticCommandsSayTheyAreNotAvailableAndTheLoopGoesOn) {
  const char* const lines[] = {
      "/agentic fix the tests", "/agents", "/merge ws1", "/undo", "/map", "/debug", "/pr", "/trust"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    state_.composer.text = line;
    EXPECT_EQ(enter(line), CommandOutcome::Continue);
    const std::string word = std::string(line).substr(0, std::string(line).find(' '));
    EXPECT_EQ(last_entry(), plain_entry("Command failed", "`" + word + "` is not available in this build."));
    EXPECT_EQ(state_.status, "command failed");
    EXPECT_EQ(state_.composer.text, "");
    EXPECT_FALSE(state_.turn.active);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(WorkspaceCommandTest, AgenticRefusalsComeFirst) {
  struct Case {
    const char* line;
    bool turn_active;
    TranscriptEntry entry;
  };
  const Case cases[] = {
      {"/agentic fix it", true, plain_entry("Agentic run skipped", "A turn is currently running.")},
      {"/agentic", true, plain_entry("Agentic run skipped", "A turn is currently running.")},
      {"/agentic", false, plain_entry("Agentic run", "Usage: /agentic <task>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    state_.turn.active = c.turn_active;
    state_.status = "before";
    enter(c.line);
    EXPECT_EQ(last_entry(), c.entry);
    EXPECT_EQ(state_.status, "before");
  }
}

}  // namespace
}  // namespace kelvane::tui
