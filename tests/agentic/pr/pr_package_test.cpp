/*
 * Exercises the making of a local PR package: the Markdown text, the file and state record written
 * by create_pr_package, and the optional git commit behind try_commit_package. Each test builds a
 * throwaway state home, and a real git repository where commits matter, feeds in a hand-made trust
 * report, then reads the result back from disk, from a freshly opened store or from git itself.
 * The commit tests compare branch and status before and after, because a refused commit must leave
 * the user's repository as it was.
 */
#include "agentic/pr/pr_package.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "state/artifact_store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::agentic {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// Keeps the database under data/ in a temporary directory, which is also where the packages land.
// Each state() call opens the database anew, so tests read what was really persisted.
struct PackageHome {
  testing::TempDir home;
  config::RuntimeConfig settings;

  PackageHome() { settings.paths.state_db_path = home.path() / "data" / "state.sqlite"; }
  state::LocalState state() const { return state::LocalState::open(settings.paths.state_db_path); }
};

// Verification counts as passed for every score but "red", so a yellow report still yields the
// "Verification passed" summary.
TrustReport trust_of(const std::string& score, Strings changed, Strings risks = {}) {
  TrustReport trust;
  trust.id = "trust_x";
  trust.score = score;
  trust.verification_passed = score != "red";
  trust.files_changed = std::move(changed);
  trust.risk_reasons = std::move(risks);
  return trust;
}

/// A git repository with one commit and an identity to commit with.
struct Repo {
  testing::WalkTree tree;
  Repo() {
    tree.git_init();
    // The identity is set in the repository's own config, so commits work on a machine that has no
    // global git identity.
    tree.git(tree.root(), {"config", "user.email", "dev@example.com"});
    tree.git(tree.root(), {"config", "user.name", "Dev"});
    tree.write("a.txt", "one\n");
    tree.git(tree.root(), {"add", "a.txt"});
    tree.git(tree.root(), {"commit", "-q", "-m", "first"});
  }
  // Returns git's output with its line end, which is why comparisons below carry a trailing "\n".
  std::string git(const Strings& args) const { return tree.git(tree.root(), args); }
  std::string branch() const { return git({"rev-parse", "--abbrev-ref", "HEAD"}); }
};

TEST(PrPackageMarkdown, HasTheFixedLayout) {
  EXPECT_EQ(render_pr_package_markdown("demo", {"src/a.rs", "b with space.md"}, "Verification passed",
                                       "green", "Implement demo"),
            "# demo\n\n## Summary\nKelvane prepared a local PR package for the current workspace.\n\n"
            "## Changed Files\n- src/a.rs\n- b with space.md\n\n## Verification\nVerification passed\n\n"
            "## Trust\nScore: green\n\n## Commit Message\n`Implement demo`\n");
  // An empty file list still gets its section, with a placeholder line instead of bullets.
  EXPECT_NE(
      render_pr_package_markdown("t", {}, "v", "red", "m").find("## Changed Files\n- none recorded\n\n"),
      std::string::npos);
}

TEST(CreatePrPackage, WritesTheFileAndRecordsTheTrustReportsFiles) {
  PackageHome home;
  testing::TempDir work;
  // The escaped bytes are UTF-8 for an accented capital E. Lowercasing for the commit message
  // changes ASCII letters alone, so "My-App" becomes "my-app" and those two bytes stay intact.
  const stdfs::path cwd = work.path() / "My-App\xc3\x89";
  stdfs::create_directories(cwd);
  const PrPackage package =
      create_pr_package(cwd, home.settings, trust_of("yellow", {"b.rs", "a.rs", "b.rs"}), false);

  EXPECT_TRUE(package.id.starts_with("prpkg_"));
  EXPECT_EQ(package.title, "My-App\xc3\x89");
  EXPECT_EQ(package.commit_message, "Implement my-app\xc3\x89");
  // Order and duplicates pass through untouched, so b.rs is listed twice and the summary counts 3
  // files, not 2.
  EXPECT_EQ(package.changed_files, (Strings{"b.rs", "a.rs", "b.rs"}));
  EXPECT_EQ(package.summary, "3 changed file(s), trust yellow");
  EXPECT_EQ(package.verification_summary, "Verification passed");
  EXPECT_FALSE(package.committed);
  EXPECT_EQ(package.path,
            home.home.path() / "data" / "agentic" / "pr-packages" / package.id / "PR_PACKAGE.md");
  // The file must equal a fresh rendering of the returned fields, so the struct and the text on
  // disk cannot drift apart.
  EXPECT_EQ(testing::read_text(package.path),
            render_pr_package_markdown(package.title, package.changed_files, package.verification_summary,
                                       "yellow", package.commit_message));

  const auto stored = home.state().artifacts().latest_agentic_artifact(std::string("pr_package"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "PR package");
  // The scope is the working directory without its leading slash.
  EXPECT_EQ(stored->scope, cwd.string().substr(1));
  EXPECT_EQ(stored->payload->begin().key(), "changed_files");
  EXPECT_EQ(stored->payload["id"], package.id);
}

TEST(CreatePrPackage, WithoutChangedFilesOrARunReportListsNone) {
  PackageHome home;
  // The root directory has no last component to use as a title, so the fallback title applies, and
  // dropping its slash leaves an empty scope. A green score with commit requested still commits
  // nothing here.
  const PrPackage package = create_pr_package("/", home.settings, trust_of("green", {}), true);
  EXPECT_EQ(package.title, "Kelvane changes");
  EXPECT_EQ(package.commit_message, "Implement kelvane changes");
  EXPECT_EQ(package.summary, "0 changed file(s), trust green");
  EXPECT_FALSE(package.committed);
  EXPECT_NE(testing::read_text(package.path).find("- none recorded\n"), std::string::npos);
  const auto stored = home.state().artifacts().latest_agentic_artifact(std::string("pr_package"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->scope, "");
}

TEST(CreatePrPackage, CommitsOnlyWhenTheTrustReportAllows) {
  struct Case {
    const char* name;
    TrustReport trust;
  };
  // Either condition alone blocks the commit: a score below green, or a green score with at least
  // one risk reason.
  const Case cases[] = {
      {"yellow", trust_of("yellow", {"a.txt"})},
      {"green with a risk reason", trust_of("green", {"a.txt"}, {"touches a secret"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageHome home;
    Repo repo;
    // A real edit is present, so the refusal comes from the trust report and not from an empty
    // diff.
    repo.tree.write("a.txt", "two\n");
    const PrPackage package = create_pr_package(repo.tree.root(), home.settings, c.trust, true);
    EXPECT_FALSE(package.committed);
    EXPECT_EQ(repo.git({"branch", "--list", "kelvane/*"}), "");
  }
}

TEST(CreatePrPackage, CommitsTheChangedFilesOnANewBranch) {
  PackageHome home;
  Repo repo;
  const std::string before = repo.branch();
  repo.tree.write("a.txt", "two\n");
  // The space in the name checks that a path reaches git as one argument; the file is also
  // untracked, so it has to be added first.
  repo.tree.write("new file.txt", "new\n");
  const PrPackage package =
      create_pr_package(repo.tree.root(), home.settings, trust_of("green", {"a.txt", "new file.txt"}), true);
  EXPECT_TRUE(package.committed);
  const std::string branch = repo.branch();
  EXPECT_NE(branch, before);
  EXPECT_TRUE(branch.starts_with("kelvane/")) << branch;
  // The prefix "kelvane/" takes 8 characters, the unique part 32 and the newline 1, 41 in all.
  EXPECT_EQ(branch.size(), 8u + 32u + 1u);  // with git's line end
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), package.commit_message + "\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// A commit used to take whatever the user had staged before along with the
// package's files.
TEST(CreatePrPackage, RefusesToCommitOverStagedChanges) {
  PackageHome home;
  Repo repo;
  const std::string before = repo.branch();
  repo.tree.write("staged.txt", "mine\n");
  repo.git({"add", "staged.txt"});
  repo.tree.write("a.txt", "two\n");
  const PrPackage package =
      create_pr_package(repo.tree.root(), home.settings, trust_of("green", {"a.txt"}), true);
  EXPECT_FALSE(package.committed);
  EXPECT_EQ(repo.branch(), before);
  // The index must hold the user's file and nothing more: a.txt was not staged on the way to the
  // refusal.
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "staged.txt\n");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "first\n");
}

// A changed file named like a pattern used to stage every file it matched,
// the user's unrelated edits among them.
TEST(CreatePrPackage, TakesFileNamesLiterally) {
  PackageHome home;
  Repo repo;
  repo.tree.write("b.txt", "user's own edit\n");
  repo.git({"add", "b.txt"});
  repo.git({"commit", "-q", "-m", "second"});
  repo.tree.write("b.txt", "user's unstaged edit\n");
  // A file whose real name is "*.txt". Read as a pattern it would also match b.txt, which has an
  // unstaged edit.
  repo.tree.write("*.txt", "made by the worker\n");
  const PrPackage package =
      create_pr_package(repo.tree.root(), home.settings, trust_of("green", {"*.txt"}), true);
  EXPECT_TRUE(package.committed);
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "*.txt\n");
  // The blank first column means that the edit to b.txt is still unstaged.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), " M b.txt\n");
}

TEST(TryCommitPackage, AnswersFalseWithoutAnError) {
  testing::TempDir plain;
  // Outside a git repository the failure is reported as false, not thrown.
  EXPECT_FALSE(try_commit_package(plain.path(), "Implement x", {"a.txt"}));

  Repo repo;
  const std::string before = repo.branch();
  EXPECT_FALSE(try_commit_package(repo.tree.root(), "Implement x", {}));
  EXPECT_EQ(repo.branch(), before);

  // "add" fails on a file that does not exist: nothing is committed, so the
  // workspace is back on its branch.
  EXPECT_FALSE(try_commit_package(repo.tree.root(), "Implement x", {"missing.txt"}));
  EXPECT_EQ(repo.branch(), before);
}

// A package of files with nothing to commit (the changes live in a
// workspace, not in this tree) once left the repository switched to a new
// empty branch.
TEST(CreatePrPackage, NothingToCommitLeavesTheRepositoryOnItsBranch) {
  struct Case {
    const char* name;
    Strings files;
    bool detached;
  };
  const Case cases[] = {
      {"an unchanged file", {"a.txt"}, false},
      {"a file that is not there", {"missing.txt"}, false},
      {"an unchanged file, detached HEAD", {"a.txt"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageHome home;
    Repo repo;
    if (c.detached) repo.git({"checkout", "-q", "--detach"});
    // On a detached HEAD this reads "HEAD", so the later comparison also proves that the
    // repository was not left on a branch. The commit id is saved separately because the name
    // alone would not reveal a moved HEAD.
    const std::string before = repo.branch();
    const std::string head = repo.git({"rev-parse", "HEAD"});
    const PrPackage package =
        create_pr_package(repo.tree.root(), home.settings, trust_of("green", c.files), true);
    EXPECT_FALSE(package.committed);
    EXPECT_EQ(repo.branch(), before);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
    // Returning to the old branch is not enough; the new branch must be deleted too.
    EXPECT_EQ(repo.git({"branch", "--list", "kelvane/*"}), "");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  }
}

}  // namespace
}  // namespace kelvane::agentic
