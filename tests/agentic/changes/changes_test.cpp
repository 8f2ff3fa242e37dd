/*
 * Checks how a worker's edits in an isolated workspace become a list of changed files, a diff
 * text, line counts per file and reasons to treat the result as risky. A workspace is either a git
 * worktree, where git reports the edits, or a plain copy that is compared with its source, and
 * many cases pin down where the two differ. The list from collect_changed_files comes first, since
 * the diff, the counts and the risk checks all take it as input. The last test covers the memory
 * suggestion made when a failed verification is later repaired.
 */
#include "agentic/changes/changes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agentic/agentic_fixture.hpp"
#include "agentic/changes/workstream_diff.hpp"
#include "agentic/workspace/workspace.hpp"
#include "state/suggestion_store.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::agentic {
namespace {

namespace stdfs = std::filesystem;

// Names the workspace directory, so a test can work out the path under data/agentic/workspaces
// itself. Sharing one id is fine because each test builds a world of its own.
const std::string kChangesTestId = "ws_0123456789abcdef0123456789abcdef";

// Keeps the order given, which matters because whole lists are compared: collect_changed_files is
// expected to sort by path in byte order, so a leading quote or dot comes before letters.
std::vector<ChangedFile> changed_list(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<ChangedFile> out;
  for (const auto& [p, s] : list) out.push_back({p, s});
  return out;
}

TEST(AgenticChanges, WorktreeChangesFromGitWithNamesThatNeedCare) {
  test::AgenticWorld w;
  w.make_repo("repo",
              {{"a.rs", "fn a() {}\nold\n"}, {"gone.txt", "g\n"}, {"b c.txt", "b\n"}, {"bin.dat", "x"}});
  const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "repo", kChangesTestId);
  ASSERT_EQ(ws.isolation, "git_worktree");
  testing::write_text(ws.path / "a.rs", "fn a() {}\nnew\nmore\n");
  testing::write_text(ws.path / "notes.txt", "n\n");
  testing::write_text(ws.path / "b c.txt", "b2\n");
  // The length is given because the text starts with a zero byte: built from the bare literal, the
  // string would be empty and git would not see a binary file.
  testing::write_text(ws.path / "bin.dat", std::string("\0\1\2\3", 4));
  testing::write_text(ws.path / "line\nbreak.txt", "x\n");
  testing::write_text(ws.path / "new dir/inner.txt", "i\n");
  stdfs::remove(ws.path / "gone.txt");

  const auto changes = collect_changed_files(ws);
  // A name with a blank is a plain path; one with a line break keeps git's
  // quotes; a file in a new directory is listed on its own.
  EXPECT_EQ(changes, changed_list({{"\"line\\nbreak.txt\"", "created"},
                                   {"a.rs", "modified"},
                                   {"b c.txt", "modified"},
                                   {"bin.dat", "modified"},
                                   {"gone.txt", "deleted"},
                                   {"new dir/inner.txt", "created"},
                                   {"notes.txt", "created"}}));

  // The changes go in along with the workspace because git's diff leaves untracked files out; the
  // created ones are named in a list after it.
  const std::string diff = collect_diff(ws, changes);
  EXPECT_NE(diff.find("+++ b/a.rs"), std::string::npos);
  EXPECT_TRUE(diff.ends_with(
      "\nUntracked files:\ncreated \"line\\nbreak.txt\"\ncreated new dir/inner.txt\ncreated notes.txt\n"))
      << diff;
  // Apart from that list the text must be exactly what git prints in the worktree, so the same
  // command is run there. The helper wants a directory relative to the root, hence the path put
  // together from the id.
  EXPECT_EQ(diff,
            w.git(std::string("data/agentic/workspaces/") + kChangesTestId, {"diff", "--stat", "--patch"}) +
                "\nUntracked files:\ncreated \"line\\nbreak.txt\"\ncreated new dir/inner.txt\ncreated "
                "notes.txt\n");

  const auto stats = diff_stats_for_changes(ws, changes, diff);
  // Keyed by path so that the checks below do not depend on the order of the stats.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;
  for (const DiffStat& s : stats) counts[s.path] = {s.additions, s.deletions};
  // "old" gave way to "new" and "more", while the first line stayed: two additions, one deletion.
  EXPECT_EQ(counts["a.rs"], std::make_pair(std::uint64_t{2}, std::uint64_t{1}));
  // git ends the header of a name with a blank with a tab.
  EXPECT_EQ(counts["b c.txt"], std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
  // A deleted file's new side is /dev/null: its lines count for nothing.
  EXPECT_EQ(counts["gone.txt"], std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  // git's diff shows no untracked file: its lines are counted from it.
  EXPECT_EQ(counts["notes.txt"], std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  EXPECT_EQ(counts["new dir/inner.txt"], std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

TEST(AgenticChanges, WorktreeWithoutChanges) {
  test::AgenticWorld w;
  w.make_repo("repo");
  const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "repo", kChangesTestId);
  EXPECT_TRUE(collect_changed_files(ws).empty());
  // With nothing changed the heading for untracked files is left out as well, so the diff is truly
  // empty.
  EXPECT_EQ(collect_diff(ws, {}), "");
}

// git listed a new directory as one entry ("docs/") with no line counts,
// however many files the worker wrote in it.
TEST(AgenticChanges, EachFileInANewDirectoryIsAChangeWithItsOwnLineCounts) {
  // Both kinds of workspace must give the same list and the same counts, although one asks git and
  // the other compares directories. The only difference in setup is whether the project is a
  // repository, which decides the isolation that create_isolated_workspace picks.
  for (const bool repository : {true, false}) {
    SCOPED_TRACE(repository ? "worktree" : "copy");
    test::AgenticWorld w;
    if (repository) {
      w.make_repo("proj", {{"docs/index.md", "index\n"}});
    } else {
      w.write("proj/docs/index.md", "index\n");
    }
    const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "proj", kChangesTestId);
    ASSERT_EQ(ws.isolation, repository ? "git_worktree" : "temp_copy");
    testing::write_text(ws.path / "docs/new/a.md", "a1\na2\n");
    testing::write_text(ws.path / "docs/new/b.md", "b1\n");
    // The last line has no line break and still counts, which is why three additions are expected.
    testing::write_text(ws.path / "docs/new/deep/c.md", "c1\nc2\nc3");

    const auto changes = collect_changed_files(ws);
    EXPECT_EQ(changes, changed_list({{"docs/new/a.md", "created"},
                                     {"docs/new/b.md", "created"},
                                     {"docs/new/deep/c.md", "created"}}));
    const std::string diff = collect_diff(ws, changes);
    if (repository) {
      EXPECT_TRUE(diff.ends_with(
          "\nUntracked files:\ncreated docs/new/a.md\ncreated docs/new/b.md\ncreated docs/new/deep/c.md\n"))
          << diff;
    }
    EXPECT_EQ(diff_stats_for_changes(ws, changes, diff),
              (std::vector<DiffStat>{{"docs/new/a.md", "created", 2, 0},
                                     {"docs/new/b.md", "created", 1, 0},
                                     {"docs/new/deep/c.md", "created", 3, 0}}));
  }
}

TEST(AgenticChanges, CopyComparedWithItsSource) {
  test::AgenticWorld w;
  w.write("plain/B.txt", "same\n");
  w.write("plain/a.txt", "one\ntwo\n");
  w.write("plain/del.txt", "d1\nd2\nd3\n");
  w.write("plain/.env", "A=1\n");
  w.write("plain/node_modules/x.js", "x\n");
  const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "plain", kChangesTestId);
  ASSERT_EQ(ws.isolation, "temp_copy");
  testing::write_text(ws.path / "a.txt", "one\nTWO\n");
  testing::write_text(ws.path / ".env", "A=2\n");
  testing::write_text(ws.path / "new.txt", "n1\nn2");
  testing::write_text(ws.path / "empty.txt", "");
  testing::write_text(ws.path / "big.txt", std::string(10000, 'z'));
  // Neither this file nor the symbolic link made below is in the expected list: the comparison
  // passes over node_modules and links.
  testing::write_text(ws.path / "node_modules/y.js", "y\n");
  stdfs::create_symlink("a.txt", ws.path / "link.txt");
  stdfs::remove(ws.path / "del.txt");

  const auto changes = collect_changed_files(ws);
  EXPECT_EQ(changes, changed_list({{".env", "modified"},
                                   {"a.txt", "modified"},
                                   {"big.txt", "created"},
                                   {"del.txt", "deleted"},
                                   {"empty.txt", "created"},
                                   {"new.txt", "created"}}));
  const std::string diff = collect_diff(ws, changes);
  // A copy's diff is not git's: each change gets a short header of its own. A modified or deleted
  // file has nothing more, while a created one is followed by its text as added lines.
  EXPECT_NE(diff.find("--- a.txt\n+++ a.txt\n@@ modified @@\n--- big.txt"), std::string::npos);
  EXPECT_NE(diff.find("--- del.txt\n+++ del.txt\n@@ deleted @@\n--- empty.txt\n+++ empty.txt\n@@ created "
                      "@@\n--- new.txt"),
            std::string::npos);
  // The file ends without a line break, but the diff adds one after the last line.
  EXPECT_TRUE(diff.ends_with("@@ created @@\n+n1\n+n2\n")) << diff;
  // The text of a created file is cut: of the 10000 characters written, 8000 are shown, followed
  // by dots.
  EXPECT_NE(diff.find("+" + std::string(8000, 'z') + "...\n"), std::string::npos);

  const auto stats = diff_stats_for_changes(ws, changes, diff);
  // A copy yields one stat for each change in the same order, which lets the checks below go by
  // position.
  ASSERT_EQ(stats.size(), changes.size());
  EXPECT_EQ(stats[1].additions, 1u);  // a.txt
  EXPECT_EQ(stats[1].deletions, 1u);
  // In a copy the lines of a deleted file do count, here d1 to d3, unlike in a worktree.
  EXPECT_EQ(stats[3].deletions, 3u);  // del.txt
  EXPECT_EQ(stats[4].additions, 0u);  // empty.txt
  EXPECT_EQ(stats[5].additions, 2u);  // new.txt without a final line break
}

// Counts in a copy depend on which lines occur on the other side, not on their order or number.
// Changing "b" to "B" gives one addition and one deletion, while a doubled "b" or two swapped
// lines give none.
TEST(AgenticChanges, CopyLineCounts) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::uint64_t additions;
    std::uint64_t deletions;
  } cases[] = {
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n", 1, 1},
      {"line doubled", "a\nb\n", "a\nb\nb\n", 0, 0},
      {"lines swapped", "a\nb\n", "b\na\n", 0, 0},
      {"not UTF-8 on either side", "\xff\n", "\xfe\n", 0, 0},
      {"CRLF the same lines", "a\r\nb\r\n", "a\nb\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(dir.path() / "src/f.txt", c.old_text);
    testing::write_text(dir.path() / "ws/f.txt", c.new_text);
    // Filled in by hand because only the two directories and the isolation kind matter here.
    IsolatedWorkspace ws{dir.path() / "src", dir.path() / "ws", "temp_copy", nullptr};
    // The diff is left empty: for a copy the counts come from reading both files.
    const auto stats =
        diff_stats_for_changes(ws, changed_list({{"f.txt", "modified"}, {"f.txt", "modified"}}), "");
    ASSERT_EQ(stats.size(), 2u);  // a copy keeps every change
    EXPECT_EQ(stats[0].additions, c.additions);
    EXPECT_EQ(stats[0].deletions, c.deletions);
  }
}

TEST(AgenticChanges, GitLineCountsFollowTheDiffHeaders) {
  // The paths are made up: for modified and deleted files in a worktree the counts are taken from
  // the diff text alone.
  IsolatedWorkspace ws{"/src", "/ws", "git_worktree", nullptr};
  const std::string diff =
      " a.rs | 2 +-\n"
      "diff --git a/a.rs b/a.rs\n--- a/a.rs\n+++ b/a.rs\n@@ -1 +1,2 @@\n-old\n+new\n+++added\n+after\n"
      "diff --git a/d.rs b/d.rs\n--- a/d.rs\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n"
      "diff --git a/other.rs b/other.rs\n--- a/other.rs\n+++ b/other.rs\n+z\n";
  const auto stats = diff_stats_for_changes(
      ws, changed_list({{"d.rs", "deleted"}, {"a.rs", "modified"}, {"a.rs", "modified"}}), diff);
  // A worktree gives one stat per path, unlike a copy: a.rs was passed twice and appears once. The
  // result is sorted, so a.rs precedes d.rs, and other.rs gets no stat because it is not among the
  // changes.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0], (DiffStat{"a.rs", "modified", 1, 1}));
  EXPECT_EQ(stats[1], (DiffStat{"d.rs", "deleted", 0, 0}));
}

// The changes carry plain names, so header names must be decoded before they can match. The tab
// after a name with blanks is dropped, \" becomes a quote, and the octal pair \303\257 becomes the
// bytes C3 AF. The last section has no "diff --git" line, which shows that the "+++" line alone is
// enough to switch files.
TEST(AgenticChanges, QuotedDiffHeadersAreRead) {
  IsolatedWorkspace ws{"/src", "/ws", "git_worktree", nullptr};
  const std::string diff =
      "diff --git a/x b/x\n--- a/my notes.txt\t\n+++ b/my notes.txt\t\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git \"a/q\\\"uote\" \"b/q\\\"uote\"\n--- \"a/q\\\"uote\"\n+++ \"b/q\\\"uote\"\n+c\n"
      "--- \"a/na\\303\\257ve.txt\"\n+++ \"b/na\\303\\257ve.txt\"\n+d\n+e\n";
  const auto stats = diff_stats_for_changes(
      ws,
      changed_list({{"my notes.txt", "modified"}, {"na\xC3\xAFve.txt", "modified"}, {"q\"uote", "modified"}}),
      diff);
  EXPECT_EQ(stats, (std::vector<DiffStat>{{"my notes.txt", "modified", 1, 1},
                                          {"na\xC3\xAFve.txt", "modified", 2, 0},
                                          {"q\"uote", "modified", 1, 0}}));
}

// Names are matched loosely, in spite of capitals and inside longer words, yet the letters "env"
// at the start of environment.ts are not enough.
TEST(AgenticChanges, HighRiskPaths) {
  for (const char* yes :
       {"Config/Secrets.yaml", "src/tokenizer.rs", "release/notes.md", ".envrc", "deploy.sh"}) {
    EXPECT_TRUE(high_risk_path(yes)) << yes;
  }
  EXPECT_FALSE(high_risk_path("environment.ts"));
}

// The risk check learns what happened in a session from its events; this makes one for a finished
// tool call with the text the tool returned.
session::SessionEvent tool_result_event(bool success, std::string content) {
  session::SessionEvent::ToolResult r;
  r.success = success;
  r.content = std::move(content);
  return r;
}

// With false this stands for an action that was denied when approval was asked for.
session::SessionEvent approval_event(bool approved) {
  session::SessionEvent::ApprovalResolved a;
  a.approved = approved;
  return a;
}

TEST(AgenticRisk, Reasons) {
  repo_profile::VerificationRun pass;
  pass.success = true;
  repo_profile::VerificationRun fail;
  // Empty input is not a good sign: missing verification and missing changes are each a reason.
  EXPECT_EQ(
      risk_reasons_for_workstream({}, {}, {}),
      (std::vector<std::string>{"no verification command was available", "worker did not change files"}));
  // One file can give several reasons, here deploy.sh for being deleted and for its name. Repeated
  // causes are reported once, so the two denials give a single line, and the reasons come out in
  // alphabetical order.
  EXPECT_EQ(
      risk_reasons_for_workstream(changed_list({{"deploy.sh", "deleted"}, {"a.rs", "modified"}}),
                                  {pass, fail},
                                  {approval_event(false), approval_event(false), approval_event(true),
                                   tool_result_event(true, "blocked destructive command"),
                                   tool_result_event(false, "error: blocked workspace escape: ..")}),
      (std::vector<std::string>{"blocked shell/file action occurred", "deletion requires review: deploy.sh",
                                "high-risk path requires review: deploy.sh", "risky action was denied",
                                "verification did not pass"}));
  // An ordinary file and a passing check leave nothing to report.
  EXPECT_TRUE(risk_reasons_for_workstream(changed_list({{"a.rs", "modified"}}), {pass}, {}).empty());
}

TEST(AgenticRisk, UncommittedSourceEditsAreAReason) {
  test::AgenticWorld w;
  w.make_repo("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "repo", kChangesTestId);
  // The user edits the source after the worktree was made. Of the three paths the worker changed,
  // b.txt is untouched in the source and so gives no reason, while new.txt does although git does
  // not track it.
  w.write("repo/a.txt", "user edit\n");
  w.write("repo/new.txt", "user file\n");
  std::vector<std::string> reasons;
  add_source_conflict_reasons(
      reasons, ws, changed_list({{"a.txt", "modified"}, {"b.txt", "modified"}, {"new.txt", "created"}}));
  EXPECT_EQ(reasons, (std::vector<std::string>{"source tree has uncommitted changes: a.txt",
                                               "source tree has uncommitted changes: new.txt"}));
}

// A file of the user's in a directory that is new to the repository made
// every new file a worker wrote there "uncommitted changes: docs/".
TEST(AgenticRisk, OnlyTheUsersOwnFileAtTheSamePathIsAReason) {
  struct Case {
    const char* users_file;
    std::vector<std::string> reasons;
  } cases[] = {
      {"docs/new/notes.md", {}},
      {"docs/new/deep/notes.md", {}},
      {"docs/new/guide.md", {"source tree has uncommitted changes: docs/new/guide.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.users_file);
    test::AgenticWorld w;
    w.make_repo("repo", {{"a.txt", "a\n"}});
    const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "repo", kChangesTestId);
    testing::write_text(ws.path / "docs/new/guide.md", "guide\n");
    // Goes into the source tree, not the workspace, so the worker's list holds guide.md alone in
    // every case. A reason is due only in the third, where the user and the worker wrote the same
    // path; sharing the directory is not enough.
    w.write(std::string("repo/") + c.users_file, "the user's\n");
    const auto changes = collect_changed_files(ws);
    EXPECT_EQ(changes, changed_list({{"docs/new/guide.md", "created"}}));
    std::vector<std::string> reasons;
    add_source_conflict_reasons(reasons, ws, changes);
    EXPECT_EQ(reasons, c.reasons);
  }
}

// A merge copies nothing into a submodule: an edit there was dropped while
// the workstream was called safe.
TEST(AgenticRisk, ChangesInsideASubmoduleAreAReason) {
  const std::string reason = "changes inside a submodule are not merged";
  struct Case {
    const char* name;
    bool worktree;
    // Plays the worker: it gets the workspace path and runs after the workspace is made but before
    // the changes are collected.
    std::function<void(test::AgenticWorld&, const stdfs::path&)> work;
    bool flagged;
  } cases[] = {
      {"worktree, written into the empty submodule", true,
       [](auto&, const stdfs::path& ws) { testing::write_text(ws / "sub/s.txt", "edited\n"); }, true},
      {"worktree, submodule checked out and edited", true,
       [](test::AgenticWorld& w, const stdfs::path& ws) {
         // A new worktree starts with the submodule directory empty, so it has to be checked out
         // first. The git helper takes a directory relative to the root, hence the conversion.
         w.git(ws.lexically_relative(w.root()).string(),
               {"-c", "protocol.file.allow=always", "submodule", "update", "--init", "-q"});
         testing::write_text(ws / "sub/s.txt", "edited\n");
       },
       true},
      {"worktree, submodule checked out only", true,
       [](test::AgenticWorld& w, const stdfs::path& ws) {
         // Checking out the recorded commit fills the directory but changes nothing in it, so no
         // reason is expected.
         w.git(ws.lexically_relative(w.root()).string(),
               {"-c", "protocol.file.allow=always", "submodule", "update", "--init", "-q"});
       },
       false},
      {"worktree, submodule untouched", true, [](auto&, const stdfs::path&) {}, false},
      {"copy, submodule file edited", false,
       [](auto&, const stdfs::path& ws) { testing::write_text(ws / "sub/s.txt", "edited\n"); }, true},
      {"copy, submodule untouched", false, [](auto&, const stdfs::path&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::AgenticWorld w;
    w.make_repo("upstream", {{"s.txt", "s\n"}});
    w.make_repo("repo", {{"a.txt", "a\n"}});
    // Git refuses to clone a submodule from a local path by default; the setting allows it for
    // this one command.
    w.git("repo", {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                   (w.root() / "upstream").string(), "sub"});
    w.git("repo", {"commit", "-qm", "submodule"});
    IsolatedWorkspace ws;
    if (c.worktree) {
      ws = create_isolated_workspace(w.config(), w.root() / "repo", kChangesTestId);
      ASSERT_EQ(ws.isolation, "git_worktree");
    } else {
      // Copied by hand because the source is a repository, for which create_isolated_workspace
      // would make a worktree.
      ws = IsolatedWorkspace{w.root() / "repo", w.root() / "copy", "temp_copy", nullptr};
      copy_workspace(ws.source_root, ws.path);
      // The copy cases rest on this: unlike a worktree, the copy brings the submodule's files
      // along.
      ASSERT_EQ(testing::read_text(ws.path / "sub/s.txt"), "s\n");
    }
    // An ordinary edit is present in every case, so the cases without a reason show that changes
    // outside the submodule do not raise it.
    testing::write_text(ws.path / "a.txt", "a edited\n");
    c.work(w, ws.path);
    const auto changes = collect_changed_files(ws);
    std::vector<std::string> reasons;
    add_submodule_reason(reasons, ws, changes);
    EXPECT_EQ(reasons, c.flagged ? std::vector<std::string>{reason} : std::vector<std::string>{});
  }
  // Outside a repository there is no submodule.
  test::AgenticWorld w;
  w.write("plain/sub/s.txt", "s\n");
  // Here sub is a directory like any other, so the same edit that is flagged in a copy of the
  // repository gives no reason.
  const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "plain", kChangesTestId);
  testing::write_text(ws.path / "sub/s.txt", "edited\n");
  std::vector<std::string> reasons;
  add_submodule_reason(reasons, ws, collect_changed_files(ws));
  EXPECT_TRUE(reasons.empty());
}

TEST(AgenticMemory, SuggestsOnlyAfterARepairedFailure) {
  testing::TempDir dir;
  const state::LocalState state = state::LocalState::open(dir.path() / "state.sqlite");
  DebugPacket packet;
  packet.command = "cargo test";
  packet.fingerprint = "abc";
  repo_profile::VerificationRun pass;
  pass.command = "cargo test --all";
  pass.success = true;
  // A cut at byte 80 would fall inside the two-byte character after the 79 letters. The suggestion
  // therefore keeps the letters and adds dots, and the second line never gets in.
  const std::string prompt = std::string(79, 'p') + "\xC3\xA9 tail\nsecond line";
  // A suggestion needs both halves of the story: this call has a passing check but no failure, the
  // next a failure but no passing check.
  EXPECT_EQ(suggest_failure_memory(state, prompt, {}, {pass}), std::nullopt);
  EXPECT_EQ(suggest_failure_memory(state, prompt, {packet}, {}), std::nullopt);
  // The refused calls must not leave anything in the store either.
  EXPECT_TRUE(state.suggestions().list_memory_suggestions().empty());
  const auto s = suggest_failure_memory(state, prompt, {packet}, {pass});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->target, "memory");
  // The text joins the shortened prompt, the failing command and fingerprint from the packet, and
  // the command of the passing run. The packet names no suspected files, which gives the closing
  // "none recorded".
  EXPECT_EQ(s->content,
            "When working on `" + std::string(79, 'p') +
                "...` and `cargo test` fails with fingerprint `abc`, use the later passing check "
                "`cargo test --all` as the repair target and inspect suspected files: none recorded.");
  EXPECT_EQ(s->reason, "agentic verification failed and was later repaired");
}

}  // namespace
}  // namespace kelvane::agentic
