/*
 * Exercises four small helpers: finding the top of a git repository, sending a progress event,
 * taking the first line of a text and cutting a text to a byte limit. The repository cases run git
 * on scratch trees on disk, while the two text helpers are driven by tables of input and expected
 * output.
 */
#include "agentic/agentic.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "controller/runtime_event.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::agentic {
namespace {

namespace stdfs = std::filesystem;

TEST(AgenticGitRoot, TopLevelOfARepositoryFromAnySubdirectory) {
  testing::WalkTree tree;
  tree.git_init("repo");
  tree.mkdir("repo/a/b c");
  // The expected path is resolved too: a temporary directory reached through a symbolic link would
  // otherwise differ from git's answer in spelling only.
  const stdfs::path top = stdfs::canonical(tree.root() / "repo");
  EXPECT_EQ(git_root(tree.root() / "repo"), top);
  EXPECT_EQ(git_root(tree.root() / "repo/a/b c"), top);
}

TEST(AgenticGitRoot, NothingOutsideARepositoryOrWithoutGit) {
  testing::WalkTree tree;
  tree.mkdir("plain");
  // A repository above the temporary directory would answer for it.
  testing::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", tree.root().string());
  EXPECT_EQ(git_root(tree.root() / "plain"), std::nullopt);
  EXPECT_EQ(git_root(tree.root() / "missing"), std::nullopt);
  tree.git_init("repo");
  // The repository exists by now, so the empty result below comes from git not being found on a
  // PATH that names just the scratch root.
  testing::ScopedEnv no_path("PATH", tree.root().string());
  EXPECT_EQ(git_root(tree.root() / "repo"), std::nullopt);
}

TEST(AgenticEmitProgress, SendsOneAgenticProgressEvent) {
  auto [tx, rx] = controller::runtime_event_channel();
  session::ExecutionTrace trace{"agentic_0123", std::nullopt, std::nullopt, 0};
  emit_progress(std::optional(tx), trace, "workstream", "worker-1 is running the model loop.");
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  const auto* progress = std::get_if<controller::RuntimeEvent::Progress>(&got->value);
  ASSERT_NE(progress, nullptr);
  // The status is fixed by emit_progress; its third argument becomes the milestone and the trace
  // travels along unchanged.
  controller::RuntimeEvent::Progress want;
  want.status = "agentic";
  want.milestone = "workstream";
  want.message = "worker-1 is running the model loop.";
  want.trace = trace;
  EXPECT_EQ(*progress, want);
}

TEST(AgenticEmitProgress, QuietWithoutSenderOrReceiver) {
  EXPECT_NO_THROW(emit_progress(std::nullopt, {}, "agentic", "nobody listens"));
  auto [tx, rx] = controller::runtime_event_channel();
  { auto dropped = std::move(rx); }
  // The receiver was moved into an inner scope and destroyed there, so this send meets a closed
  // channel.
  EXPECT_NO_THROW(emit_progress(std::optional(tx), {}, "agentic", "receiver gone"));
}

// The result is the trimmed first line, not the first line with text in it: "\nsecond" gives "".
// Trimming also covers the three-byte ideographic space.
TEST(AgenticFirstLine, Cases) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"\nsecond", ""},
      {" \t\nsecond", ""},
      {"\tword  \nnext", "word"},
      {"one\r\ntwo", "one"},
      {"only line", "only line"},
      {"  padded\r", "padded"},
      {"\xE3\x80\x80wide space\xE3\x80\x80\nx", "wide space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_line(c.text), c.want);
  }
}

TEST(AgenticTruncate, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::string want;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 100, "abcdef"},
      {"abcdef", 3, "abc..."},
      {"abc", 0, "..."},
      {"", 0, ""},
      // "a" then a two-byte character: a cut at 2 falls inside it.
      {"a\xC3\xA9", 2, "a..."},
      {"a\xC3\xA9z", 3, "a\xC3\xA9..."},
      // Four-byte character cut anywhere inside it backs off to its start.
      {"\xF0\x9F\x98\x80!", 3, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    const std::string got = truncate(c.text, c.max);
    EXPECT_EQ(got, c.want);
    // The limit covers the kept bytes and the dots come on top: "abcdef" cut at 3 gives 3 + 3
    // bytes.
    EXPECT_LE(got.size(), c.max + 3);
  }
}

}  // namespace
}  // namespace kelvane::agentic
