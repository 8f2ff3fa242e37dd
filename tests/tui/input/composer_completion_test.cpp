#include "tui/input/composer_completion.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::tui {

void PrintTo(const ComposerSuggestion& s, std::ostream* os) {
  *os << "{" << s.value << " | " << s.label << " | " << s.detail << "}";
}

namespace {

using Values = std::vector<std::string>;

Values values_of(const std::vector<ComposerSuggestion>& list) {
  Values out;
  for (const auto& s : list) out.push_back(s.value);
  return out;
}

// A small workspace: src/ with a hidden file and a subdirectory, a hidden
// directory, a file, and a link to a directory (offered as a file).
class CompletionTest : public ::testing::Test {
 protected:
  CompletionTest() {
    testing::write_text(ws() / "src" / "main.cpp", "");
    testing::write_text(ws() / "src" / ".clang-format", "");
    std::filesystem::create_directories(ws() / "src" / "lib");
    std::filesystem::create_directories(ws() / ".git");
    testing::write_text(ws() / "README.md", "");
    std::filesystem::create_symlink(ws() / "src", ws() / "srclink");
  }

  const std::filesystem::path& ws() const { return dir_.path(); }
  std::vector<ComposerSuggestion> suggest(std::string_view text) const {
    return composer_suggestions(text, ws());
  }

  // Applies one key's worth of completion to the composer.
  bool tab(CompletionDirection d = CompletionDirection::Forward) {
    return composer_apply_completion(composer, completion, false, ws(), d);
  }

  std::string composer;
  std::optional<ComposerCompletionState> completion;

 private:
  testing::TempDir dir_;
};

TEST_F(CompletionTest, CommandNamesByPrefixInTableOrder) {
  struct Case {
    std::string text;
    Values values;
  } cases[] = {
      {"/s", {"/session", "/safety ", "/search", "/skills", "/skill"}},
      {"/h", {"/help"}},  // through the name and the alias, offered once
      {"/re", {"/reasoning ", "/review", "/remember"}},
      {"/b", {"/busy "}},
      {"/skill", {"/skills", "/skill"}},
      {"/S", {}},
      {"/zz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(values_of(suggest(c.text)), c.values);
  }
  // After a leading blank the word is only a path below the root.
  for (const auto& s : suggest(" /s")) {
    EXPECT_TRUE(s.detail == "directory" || s.detail == "file") << s.value;
  }
  const auto help = suggest("/h");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0], (ComposerSuggestion{"/help", "/help", "show help"}));
  EXPECT_EQ(suggest("/saf")[0], (ComposerSuggestion{"/safety ", "/safety", "set safety mode"}));
}

TEST_F(CompletionTest, ModeValuesAfterTheCommandWord) {
  struct Case {
    std::string text;
    Values values;
  } cases[] = {
      {"/safety ", {"/safety autonomous", "/safety guarded"}},
      {"/safety g", {"/safety guarded"}},
      {"/safety  g", {"/safety guarded"}},
      {"/safety guarded", {"/safety guarded"}},
      {"/safety guarded ", {"/safety autonomous", "/safety guarded"}},  // a finished word types nothing
      {"/safety x", {}},
      {"/safety guarded x", {}},  // three words; "x" is no path either
      {"/reasoning rlm", {"/reasoning rlm_auto", "/reasoning rlm_force"}},
      {"/busy ", {"/busy queue", "/busy interrupt"}},
      {"/quit ", {}},
      {"/safety\t", {"/safety "}},  // only a blank ends the command word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(values_of(suggest(c.text)), c.values);
  }
  EXPECT_EQ(suggest("/busy q")[0],
            (ComposerSuggestion{"/busy queue", "queue", "queue prompts while a turn is running"}));
}

TEST_F(CompletionTest, PathsOfTheLastWordKeepTheTextBeforeIt) {
  struct Case {
    std::string text;
    std::vector<ComposerSuggestion> want;
  } cases[] = {
      {".", {{"./", "./", "directory"}}},
      {"see ..", {{"see ../", "../", "directory"}}},
      {"./",
       {{"./.git/", "./.git/", "directory"},
        {"./README.md", "./README.md", "file"},
        {"./src/", "./src/", "directory"},
        {"./srclink", "./srclink", "file"}}},
      {"/remember see ./sr",
       {{"/remember see ./src/", "./src/", "directory"}, {"/remember see ./srclink", "./srclink", "file"}}},
      {"src/", {{"src/lib/", "src/lib/", "directory"}, {"src/main.cpp", "src/main.cpp", "file"}}},
      {"src/.", {{"src/.clang-format", "src/.clang-format", "file"}}},
      {"look at\tsrc/m", {{"look at\tsrc/main.cpp", "src/main.cpp", "file"}}},
      {"x\xE3\x80\x80src/l",
       {{"x\xE3\x80\x80src/lib/", "src/lib/", "directory"}}},  // after an ideographic space
      {".g", {{".git/", ".git/", "directory"}}},
      {"src/nothing", {}},
      {"missing/", {}},
      {"src", {}},    // neither a slash nor a leading dot
      {"src/ ", {}},  // ends in white space
      {"", {}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(suggest(c.text), c.want);
  }
}

TEST_F(CompletionTest, AbsolutePathsAndUnknownCommandWords) {
  const std::string abs = ws().string();
  // An unknown command word falls through to the path step.
  EXPECT_EQ(values_of(suggest(abs + "/R")), Values{abs + "/README.md"});
  EXPECT_EQ(values_of(suggest("say " + abs + "/s")),
            (Values{"say " + abs + "/src/", "say " + abs + "/srclink"}));
  // Directly below the root the label has one slash.
  for (const auto& s : suggest("/tm")) {
    EXPECT_TRUE(s.label.starts_with("/tm")) << s.label;
    EXPECT_FALSE(s.label.starts_with("//")) << s.label;
  }
}

TEST_F(CompletionTest, ShownListFollowsTheOpenCompletionOnlyWhileItMatches) {
  EXPECT_EQ(composer_suggestion_state("hello", std::nullopt, ws()), std::nullopt);
  EXPECT_FALSE(composer_has_suggestions("hello", std::nullopt, ws()));
  EXPECT_TRUE(composer_has_suggestions("./R", std::nullopt, ws()));
  auto fresh = composer_suggestion_state("/b", std::nullopt, ws());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(values_of(fresh->suggestions), Values{"/busy "});
  EXPECT_EQ(fresh->selected, 0u);

  const std::optional<ComposerCompletionState> open =
      ComposerCompletionState{"/s", suggest("/s"), 7};  // an index past the end is clamped
  for (const std::string text : {"/s", "/search", "/safety "}) {
    SCOPED_TRACE(text);
    const auto shown = composer_suggestion_state(text, open, ws());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->suggestions, open->suggestions);
    EXPECT_EQ(shown->selected, 4u);
  }
  // Stale: the composer was filled some other way; computed afresh.
  const auto stale = composer_suggestion_state("/sk", open, ws());
  ASSERT_TRUE(stale);
  EXPECT_EQ(values_of(stale->suggestions), (Values{"/skills", "/skill"}));
  EXPECT_EQ(stale->selected, 0u);
}

TEST_F(CompletionTest, TabCyclesForwardAndWrapsBackTabWalksBack) {
  composer = "/s";
  Values seen;
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(tab());
    seen.push_back(composer);
  }
  EXPECT_EQ(seen, (Values{"/session", "/safety ", "/search", "/skills", "/skill", "/session"}));
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->source_text, "/s");
  EXPECT_EQ(completion->selected, 0u);
  EXPECT_TRUE(tab(CompletionDirection::Backward));
  EXPECT_EQ(composer, "/skill");
  EXPECT_EQ(completion->selected, 4u);
}

TEST_F(CompletionTest, FirstBackTabTakesTheLastCandidate) {
  composer = "/reasoning ";
  EXPECT_TRUE(tab(CompletionDirection::Backward));
  EXPECT_EQ(composer, "/reasoning rlm_force");
  EXPECT_EQ(completion, (ComposerCompletionState{"/reasoning ", suggest("/reasoning "), 2}));
}

TEST_F(CompletionTest, BackToTheSourceTextTheIndexStillCounts) {
  composer = "/s";
  ASSERT_TRUE(tab());
  ASSERT_TRUE(tab());  // "/safety ", selected 1
  composer = "/s";     // the source text again: continue from the selected candidate
  EXPECT_TRUE(tab());
  EXPECT_EQ(composer, "/search");
}

TEST_F(CompletionTest, NothingToComplete) {
  // One candidate equal to the text: Tab does nothing, so it moves the focus.
  composer = "/help";
  completion = ComposerCompletionState{"old", {{"x", "x", "file"}}, 0};
  EXPECT_FALSE(tab());
  EXPECT_EQ(composer, "/help");
  EXPECT_EQ(completion, std::nullopt);

  composer = "plain words";
  EXPECT_FALSE(tab());
  EXPECT_EQ(composer, "plain words");
  EXPECT_EQ(completion, std::nullopt);
}

TEST_F(CompletionTest, StaleCompletionIsReplaced) {
  composer = "/s";
  ASSERT_TRUE(tab());
  composer = "/bu";  // put there by history browsing, which keeps the completion
  EXPECT_TRUE(tab());
  EXPECT_EQ(composer, "/busy ");
  EXPECT_EQ(completion, (ComposerCompletionState{"/bu", suggest("/bu"), 0}));
}

TEST_F(CompletionTest, NothingWhileATurnRuns) {
  composer = "/s";
  EXPECT_FALSE(composer_apply_completion(composer, completion, true, ws(), CompletionDirection::Forward));
  EXPECT_EQ(composer, "/s");
  EXPECT_EQ(completion, std::nullopt);
}

TEST_F(CompletionTest, PathCompletionThenCycling) {
  composer = "open src/";
  EXPECT_TRUE(tab());
  EXPECT_EQ(composer, "open src/lib/");
  EXPECT_TRUE(tab());
  EXPECT_EQ(composer, "open src/main.cpp");
  EXPECT_TRUE(tab());
  EXPECT_EQ(composer, "open src/lib/");
}

}  // namespace
}  // namespace kelvane::tui
