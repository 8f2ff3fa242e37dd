// The memory, session search and skill commands over a real state
// database, skills directory and session store in a scratch home.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "repo_profile/profile_store.hpp"
#include "session/store/event_builders.hpp"
#include "skills/curated_skills.hpp"
#include "skills/skills.hpp"
#include "state/local_state.hpp"
#include "state/memory_store.hpp"
#include "state/suggestion_store.hpp"
#include "time/timestamp.hpp"
#include "tui/loop_fixture.hpp"

namespace kelvane::tui {
namespace {

using E = session::SessionEvent;

class KnowledgeCommandTest : public testing::LoopFixture, public ::testing::Test {
 protected:
  state::LocalState db() const { return controller_state(controller_); }
  const std::filesystem::path& skills_dir() const { return controller_.config().paths.skills_dir; }

  /// The lines the built-in skills take in the "/skills" body, each marked
  /// as `recommended` says.
  static std::string curated_lines(const std::vector<std::string>& recommended) {
    std::string lines;
    for (const skills::CuratedSkill& skill : skills::curated_skills()) {
      const bool marked = std::find(recommended.begin(), recommended.end(), skill.id) != recommended.end();
      lines += "- " + std::string(skill.id) + (marked ? " [recommended]: " : " [available]: ") +
               std::string(skill.description) + "\n";
    }
    return lines;
  }
};

TEST_F(KnowledgeCommandTest, RememberListAndForget) {
  enter("/remember user prefers tabs");
  EXPECT_EQ(last_entry(), plain_entry("Memory saved", "user: prefers tabs"));
  EXPECT_EQ(state_.status, "memory saved");
  const std::vector<E> recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& applied = std::get<E::MemoryApplied>(recorded[0].value);
  EXPECT_EQ(applied.target, "user");
  EXPECT_EQ(applied.content, "prefers tabs");
  EXPECT_EQ(applied.memory_id, db().memory().list_memory()[0].id);

  enter("/memory");
  EXPECT_EQ(last_entry(),
            plain_entry("Memory", "Saved memory:\n- user: prefers tabs\n\nNo pending suggestions."));
  EXPECT_EQ(state_.status, "memory listed");

  struct Case {
    const char* line;
    const char* body;
  };
  const Case forgets[] = {
      {"/forget nothing-like-it", "Removed 0 entries."},
      {"/forget TABS", "Removed 1 entry."},
  };
  for (const Case& c : forgets) {
    SCOPED_TRACE(c.line);
    enter(c.line);
    EXPECT_EQ(last_entry(), plain_entry("Memory forgotten", c.body));
    EXPECT_EQ(state_.status, "memory forgotten");
  }
  // Forgetting records nothing in the session.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(KnowledgeCommandTest, ForgetCountsBothTargetsAndMemoryListsSuggestions) {
  enter("/remember user likes short answers");
  enter("/remember the build uses short flags");
  enter("/forget short");
  EXPECT_EQ(last_entry().body, "Removed 2 entries.");

  enter("/memory");
  EXPECT_EQ(last_entry().body, "No saved memory yet.\n\nNo pending suggestions.");

  const state::MemorySuggestion suggestion =
      db().suggestions().suggest_memory("user", "writes Go", std::nullopt);
  enter("/remember memory tests live in t/");
  enter("/memory");
  EXPECT_EQ(last_entry().body, "Saved memory:\n- memory: tests live in t/\n\nPending suggestions:\n- " +
                                   suggestion.id + " [user]: writes Go\n");
}

TEST_F(KnowledgeCommandTest, RefusedMemoryIsShownWithoutAnEvent) {
  const std::string too_long(controller_.config().memory_user_char_limit + 1, 'x');
  EXPECT_EQ(enter("/remember user " + too_long), CommandOutcome::Continue);
  EXPECT_EQ(last_entry().title, "Command failed");
  EXPECT_NE(last_entry().body.find("would exceed"), std::string::npos) << last_entry().body;
  EXPECT_EQ(state_.status, "command failed");
  EXPECT_EQ(state_.composer.text, "");
  EXPECT_TRUE(events().empty());
}

TEST_F(KnowledgeCommandTest, SearchFindsIndexedSessionsAtMostEight) {
  for (int i = 0; i < 10; ++i)
    session_.append_event(kelvane::testing::user_event("needle number " + std::to_string(i)));
  session_.append_event(kelvane::testing::user_event("haystack\nwith needle\ninside"));

  enter("/search needle");
  const TranscriptEntry& found = last_entry();
  EXPECT_EQ(found.title, "Session search: needle");
  EXPECT_EQ(state_.status, "session search complete");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= found.body.size();) {
    const std::size_t end = std::min(found.body.find('\n', start), found.body.size());
    lines.push_back(found.body.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 8u);
  const std::string prefix =
      time::format_utc(kelvane::testing::kEventTime, "%Y-%m-%d %H:%M:%S") + "  " + state_.session.id + "  ";
  for (const std::string& line : lines) EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;

  // A hit's content stays on its one line.
  enter("/search haystack");
  EXPECT_EQ(last_entry().body, prefix + "user  haystack with needle inside");

  enter("/search zebra");
  EXPECT_EQ(last_entry(), plain_entry("Session search: zebra", "No session matches."));
}

TEST_F(KnowledgeCommandTest, SkillsListsSavedBuiltInAndSuggested) {
  std::vector<std::string> all;
  for (const skills::CuratedSkill& skill : skills::curated_skills()) all.emplace_back(skill.id);

  enter("/skills");
  EXPECT_EQ(last_entry(),
            plain_entry("Skills", "No saved skills yet.\n\nCurated marketplace:\n" + curated_lines(all)));
  EXPECT_EQ(state_.status, "skills listed");

  skills::create_skill(skills_dir(), "deploy", std::nullopt, "# Deploy Steps\nShip it.");
  const state::SkillSuggestion suggestion =
      db().suggestions().suggest_skill("lint-fix", "Lint Fix", "Run the linter.", std::nullopt);
  enter("/skills");
  EXPECT_EQ(last_entry().body, "Saved skills:\n- deploy: Deploy Steps\n\nCurated marketplace:\n" +
                                   curated_lines(all) + "\nPending suggestions:\n- " + suggestion.id +
                                   " [lint-fix]: Lint Fix\n");
}

TEST_F(KnowledgeCommandTest, SkillsRecommendFromTheLearnedProfile) {
  { std::ofstream(workspace_ / "Cargo.toml") << "[package]\nname = \"x\"\n"; }
  enter("/learn");
  const auto profile = repo_profile::load_profile(controller_.config().paths, workspace_);
  ASSERT_TRUE(profile);
  std::vector<std::string> recommended;
  for (const auto& skill : skills::recommended_curated_skills(profile->languages, profile->manifests)) {
    recommended.emplace_back(skill.id);
  }
  ASSERT_LT(recommended.size(), skills::curated_skills().size());

  enter("/skills");
  EXPECT_EQ(last_entry().body, "No saved skills yet.\n\nCurated marketplace:\n" + curated_lines(recommended));
}

TEST_F(KnowledgeCommandTest, SkillNewShowInvokeAndInstall) {
  enter("/skill new release-notes Write the notes from the log.");
  const skills::Skill saved = skills::load_skill(skills_dir(), "release-notes");
  EXPECT_EQ(last_entry(), plain_entry("Skill saved", "release-notes at " + saved.path.string()));
  EXPECT_EQ(state_.status, "skill saved");

  enter("/skill release-notes");
  EXPECT_EQ(last_entry(), plain_entry("Skill release-notes", saved.content));
  EXPECT_EQ(state_.status, "skill shown");

  // Invoking sends the id as the skills service spells it, as a prompt
  // (which waits behind the running turn), with no entry of its own.
  state_.turn.active = true;
  enter("/skill Release-Notes for v2 please");
  ASSERT_FALSE(state_.composer.queued_prompts.empty());
  EXPECT_EQ(state_.composer.queued_prompts.back(), "/release-notes for v2 please");
  EXPECT_NE(last_entry().title, "Skill release-notes");
  state_.turn.active = false;

  enter("/skill install rust-verifier");
  const skills::Skill installed = skills::load_skill(skills_dir(), "rust-verifier");
  EXPECT_EQ(last_entry(), plain_entry("Skill installed", "rust-verifier at " + installed.path.string()));
  EXPECT_EQ(state_.status, "curated skill installed");
}

TEST_F(KnowledgeCommandTest, SkillRefusalsAreShownAndTheLoopGoesOn) {
  for (const char* line : {"/skill nosuch", "/skill nosuch do it", "/skill install nosuch"}) {
    SCOPED_TRACE(line);
    state_.status = "before";
    EXPECT_EQ(enter(line), CommandOutcome::Continue);
    EXPECT_EQ(last_entry().title, "Command failed");
    EXPECT_EQ(state_.status, "command failed");
    EXPECT_TRUE(state_.composer.queued_prompts.empty());
  }
}

TEST_F(KnowledgeCommandTest, SaveLastTakesTheNewestAssistantReplyThatIsNotBlank) {
  state_.status = "before";
  enter("/skill save-last notes");
  EXPECT_EQ(last_entry(), plain_entry("Skill not saved", "No assistant message is available to save."));
  EXPECT_EQ(state_.status, "before");

  state_.push_transcript_entry(plain_entry("Assistant", "  Run make check first.\n"));
  state_.push_transcript_entry(plain_entry("Assistant (draft)", "not this"));
  state_.push_transcript_entry(plain_entry("Assistant", " \n\t"));
  EXPECT_EQ(state_.transcript.latest_assistant_message(), "  Run make check first.\n");

  enter("/skill save-last notes");
  EXPECT_EQ(last_entry().title, "Skill saved");
  EXPECT_NE(skills::load_skill(skills_dir(), "notes").content.find("Run make check first."),
            std::string::npos);
}

}  // namespace
}  // namespace kelvane::tui
