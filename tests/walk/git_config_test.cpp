/*
 * Checks how one setting is looked up in git config text, and which of several places decides the
 * path of the global excludes file. Literal config strings go to git_config_value with a directory
 * that anchors relative includes, while global_excludes_file and find_git_dirs run against files
 * written under a WalkTree. Steps inside a test build on files left by earlier steps, so their
 * order matters.
 */
#include "walk/git_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::walk {
namespace {

using kelvane::testing::WalkTree;

// An empty value means the key was not found, which differs from a key written without "=", whose
// value is "true".
struct ConfigCase {
  const char* text;
  std::optional<std::string> value;
};

TEST(GitConfig, ReadsValuesAsGitWritesThem) {
  const ConfigCase cases[] = {
      {"[core]\n\texcludesFile = ~/ignore\n", "~/ignore"},
      {"[CORE]\n\tEXCLUDESFILE=x\n", "x"},
      {"[core]\nexcludesfile = a\nexcludesfile = b\n", "b"},
      {"[core]\nexcludesfile = \"with  spaces\" ; comment\n", "with  spaces"},
      {"[core]\nexcludesfile = a\\\"b\\\\c # comment\n", "a\"b\\c"},
      {"[core]\nexcludesfile = one\\\ntwo\n", "onetwo"},
      {"[core]\nexcludesfile = a  b  \n", "a  b"},
      {"[core]\nexcludesfile\n", "true"},
      {"# [core]\n; excludesfile = x\n[other]\nexcludesfile = y\n", std::nullopt},
      {"[core \"sub\"]\nexcludesfile = y\n", std::nullopt},
      {"[core]\nexcludesfile = x\n[user]\nname = n\n", "x"},
  };
  // The value comes back as written: "~/ignore" keeps its tilde here, and home expansion only
  // shows in the global_excludes_file test.
  for (const ConfigCase& c : cases) {
    EXPECT_EQ(git_config_value(c.text, "core.excludesfile", "/"), c.value) << c.text;
  }
  EXPECT_EQ(git_config_value("[remote \"Up\"]\nurl = u\n", "remote.Up.url", "/"), "u");
  // Section and variable names ignore case, but a quoted subsection must match exactly, so "Up" is
  // not found as "up".
  EXPECT_EQ(git_config_value("[remote \"Up\"]\nurl = u\n", "remote.up.url", "/"), std::nullopt);
}

TEST(GitConfig, FollowsIncludesRelativeToTheIncludingFile) {
  WalkTree tree;
  tree.write("conf/extra", "[core]\n\texcludesFile = from-include\n");
  // An included file takes effect at the place of its path line, so it overrides "first" above it;
  // in the next check "last" follows the include and wins.
  EXPECT_EQ(git_config_value("[core]\nexcludesFile = first\n[include]\npath = extra\n", "core.excludesfile",
                             tree.root() / "conf"),
            "from-include");
  EXPECT_EQ(git_config_value("[include]\npath = extra\n[core]\nexcludesFile = last\n", "core.excludesfile",
                             tree.root() / "conf"),
            "last");
}

TEST(GitConfig, GlobalExcludesFileFollowsGitsOrderOfPlaces) {
  WalkTree tree;  // HOME is the tree's home; no XDG_CONFIG_HOME
  const auto home = tree.home();
  EXPECT_EQ(global_excludes_file(nullptr, tree.root()), home / ".config/git/ignore");
  {
    kelvane::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (home / "xdg").string());
    EXPECT_EQ(global_excludes_file(nullptr, tree.root()), home / "xdg/git/ignore");
    kelvane::testing::write_text(home / "xdg/git/config", "[core]\nexcludesFile = ~/from-xdg\n");
    EXPECT_EQ(global_excludes_file(nullptr, tree.root()), home / "from-xdg");
    // ~/.gitconfig is read after the XDG file.
    kelvane::testing::write_text(home / ".gitconfig", "[core]\nexcludesFile = relative\n");
    // A relative value is joined to the directory passed as second argument, not to the home that
    // holds the config file.
    EXPECT_EQ(global_excludes_file(nullptr, tree.root()), tree.root() / "relative");
  }
  tree.git_init();
  tree.write(".git/config", "[core]\nexcludesFile = /abs/local\n");
  const auto dirs = find_git_dirs(tree.root());
  ASSERT_TRUE(dirs);
  // ~/.gitconfig still says "relative" here, so this shows the repository's own config overriding
  // it.
  EXPECT_EQ(global_excludes_file(&*dirs, tree.root()), "/abs/local");
  {
    kelvane::testing::ScopedEnv global("GIT_CONFIG_GLOBAL", (home / "elsewhere").string());
    kelvane::testing::write_text(home / "elsewhere", "[core]\nexcludesFile = ~/named\n");
    // The named file replaces ~/.gitconfig, which still exists and would otherwise give
    // "relative".
    EXPECT_EQ(global_excludes_file(nullptr, tree.root()), home / "named");
  }
  kelvane::testing::ScopedEnv no_home("HOME", std::nullopt);
  // With neither HOME nor XDG_CONFIG_HOME there is no directory to build a default from, so the
  // result is empty.
  EXPECT_EQ(global_excludes_file(nullptr, tree.root()), std::nullopt);
}

TEST(GitConfig, GitDirsOfLinkedWorktreesAndSubmodules) {
  WalkTree tree;
  EXPECT_EQ(find_git_dirs(tree.root()), std::nullopt);
  tree.write("main/.git/worktrees/wt/commondir", "../..\n");
  tree.write("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  const auto dirs = find_git_dirs(tree.root() / "wt");
  ASSERT_TRUE(dirs);
  // Paths compare element by element, so both results must keep their ".." parts; commondir is
  // taken relative to the worktree's git directory, and "../.." leads from main/.git/worktrees/wt
  // to main/.git.
  EXPECT_EQ(dirs->git_dir, tree.root() / "wt" / "../main/.git/worktrees/wt");
  EXPECT_EQ(dirs->common_dir, dirs->git_dir / "../..");
  tree.write("plain/.git", "not a git file\n");
  EXPECT_EQ(find_git_dirs(tree.root() / "plain"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::walk
