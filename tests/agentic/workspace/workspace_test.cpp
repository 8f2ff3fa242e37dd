/*
 * Exercises the life of an isolated workspace in scratch repositories and plain directories: how
 * it is made, claimed, cleaned up and swept. A source inside a git repository should give a
 * worktree on its own branch, and a plain directory, or a repository where no worktree can be
 * made, a filtered copy. The claim inside the returned workspace decides what the sweep may touch:
 * while it is held the workspace stays, and once it is destroyed or reset the next sweep removes
 * what has no record to keep it. Tests therefore depend on how long the workspace object lives,
 * and several drop the claim on purpose before they sweep. The path helpers and the reader of a
 * copy's base record are checked on their own.
 */
#include "agentic/workspace/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentic/agentic_fixture.hpp"
#include "agentic/changes/workstream_diff.hpp"
#include "agentic/worker/workstream_report.hpp"
#include "error/error.hpp"
#include "log/log.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::agentic {
namespace {

namespace stdfs = std::filesystem;

const std::string kWorkspaceTestId = "ws_0123456789abcdef0123456789abcdef";

// A path below the root is shown relative to it, and others stay whole. The match goes by whole
// components: "/a/bc/d" begins with the characters of "/a/b" but is not below it. The root itself
// gives an empty string, and a byte that is not UTF-8 comes out as U+FFFD, the three bytes EF BF
// BD.
TEST(AgenticPaths, DisplayPath) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/b", "/a/b/c/d.txt", "c/d.txt"},
      {"/a/b", "/a/b", ""},
      {"/a/b", "/x/y", "/x/y"},
      {"/", "/Users/x/repo", "Users/x/repo"},
      {"/a/b", "/a/bc/d", "/a/bc/d"},
      {"/a/b", "/a/b/\xff", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    EXPECT_EQ(display_path(c.root, c.path), c.want);
  }
}

TEST(AgenticPaths, GeneratedDirectories) {
  // One matching component is enough, wherever it stands in the path: first, in the middle, last,
  // or as the whole path.
  for (const char* yes :
       {"src/node_modules/a.js", "/repo/.git/HEAD", "target", "a/dist/b", ".next/x", ".cache"}) {
    EXPECT_TRUE(is_large_generated_path(yes)) << yes;
  }
  // Near misses: a component must match whole and in the same case. "src/.gitignore" only begins
  // with ".git", "targets" is longer than "target", and "Build" differs from "build" in case.
  for (const char* no : {"src/builder/x.rs", "Build/x", "targets/x", "src/.gitignore", "distx"}) {
    EXPECT_FALSE(is_large_generated_path(no)) << no;
  }
}

TEST(AgenticPaths, AgenticRootBesideTheStateDatabase) {
  config::RuntimeConfig config;
  config.paths.state_db_path = "/d/state.sqlite";
  EXPECT_EQ(agentic_root(config), "/d/agentic");
  // A bare file name has no parent directory, so the result must be "./agentic", relative to the
  // current directory, and not "/agentic".
  config.paths.state_db_path = "state.sqlite";
  EXPECT_EQ(agentic_root(config), "./agentic");
  // The underscore of the id turns into a hyphen in the branch name: "ws_01..." gives
  // "kelvane-ws-01...". Other tests list branches by the pattern "kelvane-*" and rely on this
  // prefix.
  EXPECT_EQ(worktree_branch(kWorkspaceTestId), "kelvane-ws-0123456789abcdef0123456789abcdef");
}

TEST(AgenticWorkspace, WorktreeOfTheWholeRepositoryAtHead) {
  test::AgenticWorld w;
  w.make_repo("repo", {{"README.md", "base\n"}, {"sub dir/a.txt", "a\n"}});
  // Neither the edit nor the new file is committed, so a checkout of HEAD must show "base" and no
  // untracked.txt.
  w.write("repo/README.md", "uncommitted\n");
  w.write("repo/untracked.txt", "u\n");

  // The source is a directory inside the repository, with a blank in its name; the workspace must
  // still cover the whole repository, which the README.md at its top shows.
  const IsolatedWorkspace ws =
      create_isolated_workspace(w.config(), w.root() / "repo/sub dir", kWorkspaceTestId);
  EXPECT_EQ(ws.isolation, "git_worktree");
  EXPECT_EQ(ws.source_root, stdfs::canonical(w.root() / "repo"));
  EXPECT_EQ(ws.path, w.workspaces() / kWorkspaceTestId);
  EXPECT_EQ(testing::read_text(ws.path / "README.md"), "base\n");
  EXPECT_EQ(testing::read_text(ws.path / "sub dir/a.txt"), "a\n");
  EXPECT_FALSE(stdfs::exists(ws.path / "untracked.txt"));
  EXPECT_NE(w.git("repo", {"branch", "--list", worktree_branch(kWorkspaceTestId)}), "");

  // Clean-up runs while this object still holds its claim, so a run can remove its own workspace
  // without letting go of it first.
  ws.cleanup(w.config());
  EXPECT_FALSE(stdfs::exists(ws.path));
  EXPECT_EQ(w.git("repo", {"branch", "--list", worktree_branch(kWorkspaceTestId)}), "");
  EXPECT_EQ(w.read("repo/README.md"), "uncommitted\n");
  // Clean-up of a workspace already gone ends quietly.
  ws.cleanup(w.config());
}

// A stop while the workspace is being made (a cancelled run) leaves
// nothing of it behind: the caller never learns of a workspace that was not
// finished, so it could not remove it.
TEST(AgenticWorkspace, AStoppedCreationLeavesNothingBehind) {
  test::AgenticWorld w;
  w.make_repo("repo", {{"README.md", "base\n"}});
  // Made as a repository and then stripped of ".git", this leaves an ordinary directory with a
  // file in it, so the loop below covers a stopped copy as well as a stopped worktree.
  w.make_repo("plain", {{"a.txt", "a\n"}});
  stdfs::remove_all(w.root() / "plain" / ".git");
  std::stop_source stopped;
  // The stop is requested before the call, so the creation meets it at the first place where it
  // looks at the token, with no race against a second thread.
  stopped.request_stop();
  for (const char* dir : {"repo", "plain"}) {
    SCOPED_TRACE(dir);
    EXPECT_THROW(create_isolated_workspace(w.config(), w.root() / dir, kWorkspaceTestId, stopped.get_token()),
                 Error);
    EXPECT_FALSE(stdfs::exists(w.workspaces() / kWorkspaceTestId));
  }
  EXPECT_EQ(w.git("repo", {"branch", "--list", "kelvane-*"}), "");
  // The porcelain list starts with the main worktree's "worktree " line at offset 0. Searching
  // from offset 1 skips that one, so a hit would mean that a second worktree is still registered.
  EXPECT_EQ(w.git("repo", {"worktree", "list", "--porcelain"}).find("worktree ", 1), std::string::npos);
}

TEST(AgenticWorkspace, CopyOutsideARepository) {
  test::AgenticWorld w;
  w.write("plain/keep.txt", "k\n");
  w.write("plain/.env", "SECRET=1\n");
  w.write("plain/.gitignore", "keep.txt\n");
  // Unlike .gitignore, a .ignore file counts outside a repository too, so dropped.txt must be
  // missing from the copy.
  w.write("plain/.ignore", "dropped.txt\n");
  w.write("plain/dropped.txt", "d\n");
  w.write("plain/node_modules/m.js", "m\n");
  w.write("plain/src/target/t.o", "t\n");
  w.write("plain/run.sh", "#!/bin/sh\n");
  w.write("plain/name with blanks\nand a line.txt", "n\n");
  // Both the name and the content are hard to carry: the name is not UTF-8 and the content begins
  // with a NUL. The length 3 is given because a string built from the bare literal would end at
  // that NUL and be empty.
  w.write("plain/bad\xff.bin", std::string("\0\1\2", 3));
  stdfs::permissions(w.root() / "plain/run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
  stdfs::create_symlink("keep.txt", w.root() / "plain/link.txt");

  const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "plain", kWorkspaceTestId);
  EXPECT_EQ(ws.isolation, "temp_copy");
  EXPECT_EQ(ws.source_root, stdfs::canonical(w.root() / "plain"));
  EXPECT_EQ(testing::read_text(ws.path / "keep.txt"), "k\n");  // .gitignore counts only in a repository
  EXPECT_TRUE(stdfs::exists(ws.path / ".env"));
  EXPECT_FALSE(stdfs::exists(ws.path / "dropped.txt"));
  EXPECT_FALSE(stdfs::exists(ws.path / "node_modules"));
  EXPECT_FALSE(stdfs::exists(ws.path / "src/target"));
  // symlink_status looks at the link itself, so even a copied link whose target is missing would
  // be found here.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(ws.path / "link.txt")));
  EXPECT_TRUE((stdfs::status(ws.path / "run.sh").permissions() & stdfs::perms::owner_exec) !=
              stdfs::perms::none);
  EXPECT_EQ(testing::read_text(ws.path / "name with blanks\nand a line.txt"), "n\n");
  EXPECT_EQ(testing::read_text(ws.path / "bad\xff.bin"), std::string("\0\1\2", 3));
}

TEST(AgenticWorkspace, TheCopyBaseIsNothingWhereNoneReads) {
  const testing::TempDir dir;
  // The records sit beside the workspaces directory, here inside the test's own.
  const stdfs::path ws = dir.path() / "agentic" / "workspaces" / "ws";
  stdfs::create_directories(ws);
  // rfind with position 0 tests for a prefix. The assertion ends the test before it writes
  // anything, should the record's path ever lie outside the temporary directory.
  ASSERT_EQ(copy_base_path(ws).string().rfind(dir.path().string(), 0), 0u);
  EXPECT_EQ(read_copy_base(ws), std::nullopt);  // none written: a worktree
  stdfs::create_directories(copy_base_path(ws).parent_path());
  // Three ways to be unreadable: no JSON at all, JSON that is not an object, and an object whose
  // value is not a string. Each must read as no record, without an exception.
  for (const std::string_view text : {"not json", "[]", R"({"a.txt":1})"}) {
    SCOPED_TRACE(text);
    testing::write_text(copy_base_path(ws), std::string(text));
    EXPECT_EQ(read_copy_base(ws), std::nullopt);
  }
  testing::write_text(copy_base_path(ws), R"({"a.txt":"d1"})");
  EXPECT_EQ(read_copy_base(ws), (std::map<std::string, std::string>{{"a.txt", "d1"}}));
}

// The generated directory is above the source here, not inside it. With "build" in the path of the
// source, main.c counts as generated, and the workspace is made but stays empty.
TEST(AgenticWorkspace, CopyBelowAGeneratedDirectoryIsEmpty) {
  test::AgenticWorld w;
  w.write("build/app/main.c", "int main;\n");
  const IsolatedWorkspace ws =
      create_isolated_workspace(w.config(), w.root() / "build/app", kWorkspaceTestId);
  EXPECT_EQ(ws.isolation, "temp_copy");
  EXPECT_TRUE(stdfs::is_empty(ws.path));
}

// A worktree that cannot be made leaves a plain copy, and of the failed
// add only a branch that was there before it: a failing post-checkout hook
// makes git give up after it made the branch and the worktree.
TEST(AgenticWorkspace, FallsBackToACopyWhenNoWorktreeCanBeMade) {
  enum class Setup { BranchTaken, UnbornHead, FailingHook };
  struct Case {
    const char* name;
    Setup setup;
    // True only where the test itself made the branch beforehand: the fallback must not delete a
    // branch that the failed add did not create.
    bool branch_stays;
  } cases[] = {
      {"branch name already taken", Setup::BranchTaken, true},
      {"unborn HEAD", Setup::UnbornHead, false},
      {"post-checkout hook fails", Setup::FailingHook, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, since the cases share one workspace id and would otherwise meet
    // each other's branch and directory.
    test::AgenticWorld w;
    if (c.setup == Setup::UnbornHead) {
      w.mkdir("repo");
      w.git("repo", {"init", "-q", "."});
      // The file is never committed, so HEAD names no commit that a worktree could check out. The
      // copy must still contain it, because it takes the files as they are on disk.
      w.write("repo/a.txt", "a\n");
    } else {
      w.make_repo("repo", {{"a.txt", "a\n"}});
    }
    if (c.setup == Setup::BranchTaken) w.git("repo", {"branch", worktree_branch(kWorkspaceTestId)});
    if (c.setup == Setup::FailingHook) {
      w.write("repo/.git/hooks/post-checkout", "#!/bin/sh\nexit 1\n");
      // Git ignores a hook without the executable bit, and the worktree would then be made without
      // trouble.
      stdfs::permissions(w.root() / "repo/.git/hooks/post-checkout", stdfs::perms::owner_exec,
                         stdfs::perm_options::add);
    }
    const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "repo", kWorkspaceTestId);
    EXPECT_EQ(ws.isolation, "temp_copy");
    EXPECT_EQ(testing::read_text(ws.path / "a.txt"), "a\n");
    // A copy must carry neither the repository's ".git" directory nor the ".git" file that a
    // half-made worktree has at its top.
    EXPECT_FALSE(stdfs::exists(ws.path / ".git"));
    // Git puts two blanks before a branch that is not checked out in any worktree, so the expected
    // text also shows that no worktree still holds the branch.
    EXPECT_EQ(w.git("repo", {"branch", "--list", "kelvane-*"}),
              c.branch_stays ? "  " + worktree_branch(kWorkspaceTestId) + "\n" : "");
    EXPECT_EQ(w.git("repo", {"worktree", "list", "--porcelain"}).find("worktree ", 1), std::string::npos);
  }
}

TEST(AgenticWorkspace, ReplacesWhatIsAlreadyAtItsPath) {
  test::AgenticWorld w;
  w.write("plain/a.txt", "a\n");
  // Something already lies under the same id, with no claim on it. The new workspace must replace
  // it and not merge into it, or old files would look like the worker's.
  w.write("data/agentic/workspaces/" + kWorkspaceTestId + "/old.txt", "old\n");
  const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "plain", kWorkspaceTestId);
  EXPECT_FALSE(stdfs::exists(ws.path / "old.txt"));
  EXPECT_TRUE(stdfs::exists(ws.path / "a.txt"));
}

TEST(AgenticWorkspace, RefusesIdsThatNameSomethingElse) {
  test::AgenticWorld w;
  w.write("plain/a.txt", "a\n");
  // The id becomes a directory name, so anything that is empty, steps elsewhere, or holds a
  // separator or control character is refused. The length 3 keeps the NUL inside the string, which
  // would otherwise be just "a".
  for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                         std::string("a/b"), std::string("a\0b", 3), std::string("a\nb")}) {
    SCOPED_TRACE(id);
    EXPECT_THROW((void)create_isolated_workspace(w.config(), w.root() / "plain", id), Error);
  }
  // Where "../x" would have led from data/agentic/workspaces.
  EXPECT_FALSE(stdfs::exists(w.root() / "data/agentic/x"));
  try {
    (void)create_isolated_workspace(w.config(), w.root() / "missing", kWorkspaceTestId);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "canonicalize " + (w.root() / "missing").string());
  }
}

TEST(AgenticWorkspace, OneClaimPerId) {
  test::AgenticWorld w;
  w.write("plain/a.txt", "a\n");
  // The object has to live to the end of the test: its claim is what makes the second take fail.
  const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "plain", kWorkspaceTestId);
  try {
    (void)WorkspaceClaim::take(w.workspaces(), kWorkspaceTestId);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "workspace " + kWorkspaceTestId + " is in use");
  }
}

TEST(AgenticWorkspace, CleanupNeverRemovesAPathOutsideTheWorkspaces) {
  test::AgenticWorld w;
  w.make_repo("repo");
  // A failed worker's report names the user's tree as its workspace.
  IsolatedWorkspace rebuilt{w.root() / "repo", w.root() / "repo", "git_worktree", nullptr};
  rebuilt.cleanup(w.config());
  IsolatedWorkspace copy{w.root() / "repo", w.root() / "repo", "temp_copy", nullptr};
  copy.cleanup(w.config());
  // Compared as text, this path starts with the workspaces directory, yet its three ".." climb
  // from data/agentic/workspaces back to the world's root and end in the user's repository.
  IsolatedWorkspace sneaky{w.root() / "repo", w.workspaces() / ".." / ".." / ".." / "repo", "temp_copy",
                           nullptr};
  // The directory has to exist for the file system to follow the ".." steps. Without it the path
  // would lead nowhere, and the check would pass for the wrong reason.
  stdfs::create_directories(w.workspaces());
  sneaky.cleanup(w.config());
  EXPECT_EQ(w.read("repo/README.md"), "hello\n");
}

TEST(AgenticSweep, RemovesLeftoversButNotClaimedWorkspaces) {
  test::AgenticWorld w;
  w.make_repo("repo");
  const std::string left = "ws_11111111111111111111111111111111";
  const std::string live = "ws_22222222222222222222222222222222";
  {
    const IsolatedWorkspace leftover = create_isolated_workspace(w.config(), w.root() / "repo", left);
    ASSERT_EQ(leftover.isolation, "git_worktree");
  }  // its run ended without clean-up: the claim is gone
  // Kept in a variable to the end, so that its claim is still held when the sweep runs.
  const IsolatedWorkspace running = create_isolated_workspace(w.config(), w.root() / "repo", live);
  // Not a workspace id, and nothing claims it: the sweep treats the directory as its own and
  // clears such entries too, as it does a lock file whose workspace is gone.
  w.write("data/agentic/workspaces/someone's dir/x", "x");
  w.write("data/agentic/workspaces/ws_gone.lock", "");

  cleanup_stale_workspaces(w.config());

  EXPECT_FALSE(stdfs::exists(w.workspaces() / left));
  EXPECT_FALSE(stdfs::exists(w.workspaces() / (left + ".lock")));
  EXPECT_FALSE(stdfs::exists(w.workspaces() / "someone's dir"));
  EXPECT_FALSE(stdfs::exists(w.workspaces() / "ws_gone.lock"));
  EXPECT_EQ(w.git("repo", {"branch", "--list", worktree_branch(left)}), "");
  EXPECT_TRUE(stdfs::exists(running.path / "README.md"));
  EXPECT_NE(w.git("repo", {"branch", "--list", worktree_branch(live)}), "");
  EXPECT_EQ(w.read("repo/README.md"), "hello\n");
}

TEST(AgenticSweep, QuietWithoutAWorkspacesDirectory) {
  test::AgenticWorld w;
  // With nothing to sweep, the call must neither throw nor create the directory it looks for.
  cleanup_stale_workspaces(w.config());
  EXPECT_FALSE(stdfs::exists(w.workspaces()));
}

}  // namespace
}  // namespace kelvane::agentic

namespace kelvane::agentic {
namespace {

// A run started in a directory that holds the agentic directory (the home
// directory, say) once copied its own workspace into itself without end.
TEST(AgenticWorkspace, CopyOfATreeHoldingTheWorkspaceLeavesItOut) {
  test::AgenticWorld w;
  w.write("notes.txt", "n\n");
  // The source is the world's root, which holds data/agentic/workspaces and so the very directory
  // that the copy is written to.
  const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root(), kWorkspaceTestId);
  ASSERT_EQ(ws.isolation, "temp_copy");
  EXPECT_TRUE(stdfs::exists(ws.path / "notes.txt"));
  EXPECT_FALSE(stdfs::exists(ws.path / "data/agentic/workspaces" / kWorkspaceTestId));
  // What the copy left out must not show up as a change either, so finding the changed files has
  // to skip the same paths as the copy.
  EXPECT_TRUE(collect_changed_files(ws).empty());
}

}  // namespace
}  // namespace kelvane::agentic

namespace kelvane::agentic {
namespace {

// Runs in one repository at once: each workspace is a worktree (git fails
// an add that reads another worktree while that one is being written), and
// a sweep in between touches none of them while their runs hold them.
TEST(AgenticWorkspace, ParallelWorkspacesOfOneRepository) {
  test::AgenticWorld w;
  w.make_repo("repo");
  constexpr int kWorkers = 4;
  // Sized before the threads start, so that each thread writes only its own element and no vector
  // grows meanwhile; no lock is needed.
  std::vector<IsolatedWorkspace> made(kWorkers);
  std::vector<std::string> errors(kWorkers);
  {
    // The inner block joins the threads: each jthread joins when the vector is destroyed, so the
    // sweep and the checks below see finished results.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWorkers; ++i) {
      threads.emplace_back([&, i] {
        // An exception that left the thread's function would end the whole test program, so its
        // text is kept and checked on the main thread.
        try {
          made[i] = create_isolated_workspace(w.config(), w.root() / "repo",
                                              "ws_" + std::string(31, 'a') + std::to_string(i));
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
  }
  // The workspaces in `made` still hold their claims, so this sweep must pass over all four.
  cleanup_stale_workspaces(w.config());
  for (int i = 0; i < kWorkers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(made[i].isolation, "git_worktree");
    EXPECT_EQ(testing::read_text(made[i].path / "README.md"), "hello\n");
  }
  for (const IsolatedWorkspace& ws : made) ws.cleanup(w.config());
  // Destroying the workspaces lets go of their claims. Only then may the sweep take what clean-up
  // left in the directory, such as lock files, so that it ends up empty.
  made.clear();
  cleanup_stale_workspaces(w.config());
  EXPECT_TRUE(stdfs::is_empty(w.workspaces()));
  EXPECT_EQ(w.git("repo", {"branch", "--list", "kelvane-*"}), "");
}

}  // namespace
}  // namespace kelvane::agentic

namespace kelvane::agentic {
namespace {

// A clean-up that leaves something behind says so in the log: here git
// refuses to remove a locked worktree, and so to delete its branch.
TEST(AgenticWorkspace, ACleanUpThatLeavesSomethingBehindIsLogged) {
  test::AgenticWorld w;
  w.make_repo("repo");
  const testing::TempDir logs;
  const stdfs::path log_path = logs.path() / "kelvane.log";
  log::init_file(log_path, log::Filter::parse("kelvane=info,warn"));
  const IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "repo", kWorkspaceTestId);
  ASSERT_EQ(ws.isolation, "git_worktree");
  const std::string clean = "ws_" + std::string(32, 'e');
  // The counterpart to the locked worktree: an ordinary clean-up comes first, while the log is
  // still empty, so that whatever is logged later comes from the failed one.
  const IsolatedWorkspace other = create_isolated_workspace(w.config(), w.root() / "repo", clean);
  other.cleanup(w.config());
  EXPECT_EQ(testing::read_text(log_path), "") << "a clean-up that leaves nothing says nothing";

  (void)w.git("repo", {"worktree", "lock", ws.path.string()});
  ws.cleanup(w.config());
  const std::string logged = testing::read_text(log_path);
  EXPECT_NE(logged.find("failed to clean up agentic workspace"), std::string::npos) << logged;
  EXPECT_NE(logged.find(ws.path.string()), std::string::npos) << logged;
  EXPECT_NE(logged.find("branch " + worktree_branch(kWorkspaceTestId)), std::string::npos) << logged;
  // Git does not delete a branch that a worktree still has checked out, so the branch outlives the
  // failed clean-up along with the worktree.
  EXPECT_NE(w.git("repo", {"branch", "--list", worktree_branch(kWorkspaceTestId)}), "");
}

// The sweep and a cancelled workstream's removal say what they leave
// behind as a run's clean-up does, with git's own reason: here git refuses
// to remove a locked worktree, and so to delete its branch.
TEST(AgenticWorkspace, TheSweepAndACancelSayWhatTheyLeaveBehind) {
  struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. They cannot reach the
    // world of the loop below and so get it as an argument.
    void (*remove)(const test::AgenticWorld&, const std::string& id);
  };
  const Case cases[] = {
      {"sweep",
       [](const test::AgenticWorld& w, const std::string&) { cleanup_stale_workspaces(w.config()); }},
      {"cancel", [](const test::AgenticWorld& w,
                    const std::string& id) { WorkspaceClaim::take(w.workspaces(), id)->remove_workspace(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::AgenticWorld w;
    w.make_repo("repo");
    const testing::TempDir logs;
    const stdfs::path log_path = logs.path() / "kelvane.log";
    log::init_file(log_path, log::Filter::parse("kelvane=info,warn"));
    IsolatedWorkspace ws = create_isolated_workspace(w.config(), w.root() / "repo", kWorkspaceTestId);
    ASSERT_EQ(ws.isolation, "git_worktree");
    // Both ways of removal take the claim themselves. Were it still held here, the sweep would
    // skip the workspace and the cancel would fail with "is in use".
    ws.claim.reset();
    (void)w.git("repo", {"worktree", "lock", ws.path.string()});
    c.remove(w, kWorkspaceTestId);
    const std::string logged = testing::read_text(log_path);
    EXPECT_NE(logged.find("failed to clean up agentic workspace"), std::string::npos) << logged;
    EXPECT_NE(logged.find(ws.path.string()), std::string::npos) << logged;
    // The colon and blank after the branch name ask for a reason behind it, which the check of a
    // run's own clean-up above does not.
    EXPECT_NE(logged.find("branch " + worktree_branch(kWorkspaceTestId) + ": "), std::string::npos) << logged;
    // The first letter is left out so that the text matches whether git writes it large or small.
    EXPECT_NE(logged.find("annot delete branch"), std::string::npos) << "git's own reason: " << logged;
    EXPECT_NE(w.git("repo", {"branch", "--list", worktree_branch(kWorkspaceTestId)}), "");
  }
}

}  // namespace
}  // namespace kelvane::agentic

namespace kelvane::agentic {
namespace {

// A FIFO or a link at a claim's lock, or at the lock of all claims, is
// refused at once with its path: no workspace is made over it.
TEST(AgenticWorkspace, AClaimLockThatIsNotARegularFileIsRefusedAtOnce) {
  test::AgenticWorld w;
  w.make_repo("repo");
  // Made by hand because the lock has to be in place before the first workspace is created.
  stdfs::create_directories(w.workspaces());
  // Two locks guard a creation: one for each id, inside the workspaces directory, and one for all
  // claims, beside it. Either one must be able to stop it.
  for (const stdfs::path& lock :
       {w.workspaces() / (kWorkspaceTestId + ".lock"), w.workspaces().parent_path() / "workspaces.lock"}) {
    // Opening a FIFO can block until another process opens its other end, and opening a dangling
    // link to create a file would make that file at the link's target. Both must be refused before
    // that.
    for (const auto kind : {testing::NonRegular::Fifo, testing::NonRegular::DanglingLink}) {
      SCOPED_TRACE(lock.filename().string() + " " + testing::name_of(kind));
      stdfs::remove(lock);  // the lock file an earlier try made
      testing::make_non_regular(lock, kind);
      try {
        (void)create_isolated_workspace(w.config(), w.root() / "repo", kWorkspaceTestId);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.full_text(), "lock " + lock.string() + ": not a regular file");
      }
      EXPECT_FALSE(stdfs::exists(w.workspaces() / kWorkspaceTestId));
      // Cleared away so that the rounds for the second lock meet one irregular file only, and the
      // error can name just that one.
      stdfs::remove(lock);
    }
  }
}

}  // namespace
}  // namespace kelvane::agentic
