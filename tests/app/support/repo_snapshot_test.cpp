// The repository snapshot sent to the hosted Rust services: which names
// stay out, what the archive holds, the diff, and the temporary list file.

#include "app/support/repo_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/support/scratch_file.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::app {
namespace {

namespace stdfs = std::filesystem;

// Folder names are matched against whole path components, so "targets/a.rs" and "my.build/x" pass
// while "Target/out.txt" does not. The secret rules look at the last component only, which is why
// "keys/readme.md" passes. ".env" is refused alone or followed by a dot, so ".env." is out but
// ".envrc" is in. An extension such as ".pem" counts even with nothing before it, whereas a bare
// "key" has no extension and passes.
TEST(SnapshotNames, BuildOutputAndSecretsStayOut) {
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"src/main.rs", true},
      {"Cargo.toml", true},
      // Build and tool folders, at any depth and in any case, the last
      // component included.
      {"src/target/lib.rs", false},
      {"Target/out.txt", false},
      {"targets/a.rs", true},
      {"web/node_modules/x/index.js", false},
      {"a/.git/config", false},
      {"DIST/app.js", false},
      {".next/x", false},
      {".turbo/x", false},
      {".cache/x", false},
      {"coverage/lcov.info", false},
      {"build", false},
      {"builder/x", true},
      {"my.build/x", true},
      // Secret-looking file names, compared in lower case.
      {".env", false},
      {".ENV", false},
      {".env.local", false},
      {"config/.env.production", false},
      {".env.", false},
      {".environment", true},
      {".envrc", true},
      {"prod.env", true},
      {"credentials", false},
      {"Secrets.TOML", false},
      {"secret.toml", false},
      {"credentials.json", false},
      {"credentials.toml", false},
      {"home/.netrc", false},
      {".npmrc", false},
      {".pypirc", false},
      {"id_rsa", false},
      {"id_ed25519", false},
      {"id_rsa.pub", true},
      {"server.KEY", false},
      {"cert.pem", false},
      {"store.p12", false},
      {"store.pfx", false},
      {".pem", false},
      {"key", true},
      {"keys/readme.md", true},
      {"monkey", true},
      // No file name at all.
      {"nested/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(snapshot_name_allowed(c.path), c.allowed);
  }
}

/// A git repository with a temporary directory of its own, so that list
/// and patch files can be seen to go away.
class RepoSnapshotTest : public ::testing::Test {
 protected:
  // TMPDIR is already redirected when the body runs, because the members are initialised first.
  // The repository therefore exists before each test, but has no commit until commit_all() is
  // called.
  RepoSnapshotTest() : tmpdir_env_("TMPDIR", tmp_.path().string()) { tree_.git_init(); }

  void commit_all() {
    tree_.git(tree_.root(), {"add", "-A"});
    // The identity is given on the command line so that the commit works on a machine where git
    // has no user configured.
    tree_.git(tree_.root(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "c"});
  }

  /// The names in the archive, in archive order.
  std::vector<std::string> archive_names(const std::string& base64) const {
    return lines(unpack(base64, "tar -tf -"));
  }
  /// The archived file `name`.
  std::string archive_member(const std::string& base64, const std::string& name) const {
    // The name is pasted between single quotes into a shell command, so it must not contain a
    // single quote itself.
    return unpack(base64, "tar -xOf - '" + name + "'");
  }

  // Looks at the top level only and returns the names in whatever order the directory yields them.
  // The tests compare against an empty or one-element list; a longer one would need sorting first.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(tmp_.path())) names.push_back(entry.path().filename());
    return names;
  }

  testing::WalkTree tree_;

 private:
  // Decodes and unpacks with the system's own tools, independently of the code under test. The
  // text goes through a file in scratch_, not tmp_, so it never shows up in temp_files(). The path
  // is handed over as $1 and needs no quoting, while tar_command is pasted in as shell text. The
  // exit code checked is that of the pipeline's last command, tar.
  std::string unpack(const std::string& base64, const std::string& tar_command) const {
    const stdfs::path file = scratch_.path() / "archive.b64";
    testing::write_text(file, base64);
    const testing::BinaryResult r =
        testing::run_binary("/bin/sh", {"-c", "base64 -d \"$1\" | " + tar_command, "sh", file.string()}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each line must end in a newline: "a\nb\n" gives "a" and "b", while text after the last
    // newline would be dropped.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  testing::TempDir tmp_;
  testing::TempDir scratch_;
  // Declared last on purpose: the constructor reads tmp_.path() for it, so tmp_ must exist by
  // then. The directories of tree_ and scratch_ are also made before TMPDIR changes, which leaves
  // tmp_ to the files created during a test.
  testing::ScopedEnv tmpdir_env_;
};

TEST_F(RepoSnapshotTest, ArchivesTheListedRegularFilesInByteOrderWithoutSecretsOrBuildOutput) {
  tree_.write("src/main.rs", "fn main() {}\n");
  tree_.write("Cargo.toml", "[package]\n");
  tree_.write("B.txt", "upper\n");
  tree_.write("a b.txt", "space\n");
  tree_.write(".env.local", "TOKEN=1\n");
  tree_.write("prod.env", "A=1\n");
  tree_.write("server.KEY", "k\n");
  tree_.write("id_rsa.pub", "pub\n");
  tree_.write("key", "short\n");
  tree_.write("src/target/lib.rs", "x\n");
  tree_.write("Target/out.txt", "x\n");
  tree_.write("targets/a.rs", "x\n");
  tree_.write("gone.txt", "tracked, then deleted\n");
  tree_.write(".gitignore", "ignored.log\n");
  commit_all();
  // Deleted on disk but still in the index, so git goes on listing a file that can no longer be
  // packed.
  stdfs::remove(tree_.root() / "gone.txt");
  // Everything from here on is added after the commit. The link stays out because it is not a
  // regular file, ignored.log because .gitignore names it, and the contents of the nested
  // repository are not expected either; only untracked.rs gets in.
  tree_.symlink("Cargo.toml", "link.toml");
  tree_.write("ignored.log", "ignored\n");
  tree_.write("untracked.rs", "new\n");
  tree_.git_init("vendored");
  tree_.write("vendored/inner.rs", "inner\n");

  const std::string archive = repo_archive_base64(tree_.root());
  // Byte order puts "." before capitals and capitals before small letters, so ".gitignore" comes
  // first and "Cargo.toml" precedes "a b.txt". The name with a space shows that names are not
  // split on blanks.
  EXPECT_EQ(archive_names(archive),
            (std::vector<std::string>{".gitignore", "B.txt", "Cargo.toml", "a b.txt", "id_rsa.pub", "key",
                                      "prod.env", "src/main.rs", "targets/a.rs", "untracked.rs"}));
  EXPECT_EQ(archive_member(archive, "src/main.rs"), "fn main() {}\n");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(RepoSnapshotTest, NothingLeftToPackageFailsBeforeAnyListFileIsWritten) {
  tree_.write(".env", "A=1\n");
  tree_.write("target/debug/app", "bin\n");
  // The link leads to a file that exists outside the repository. If links were followed there
  // would be something to package and the call would not fail.
  tree_.symlink("/etc/passwd", "passwd");
  EXPECT_EQ(testing::error_of([&] { repo_archive_base64(tree_.root()); }).full_text(),
            "no non-secret repository files were available to package");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(RepoSnapshotTest, OutsideARepositoryGitLsFilesFails) {
  // git also searches the parent directories for a repository, so this test relies on the
  // temporary directory not lying inside one.
  const testing::TempDir plain;
  testing::write_text(plain.path() / "a.rs", "x");
  const std::string text = testing::error_of([&] { repo_archive_base64(plain.path()); }).full_text();
  EXPECT_TRUE(text.starts_with("git ls-files failed: ")) << text;
  EXPECT_NE(text.find("not a git repository"), std::string::npos) << text;
}

TEST_F(RepoSnapshotTest, AFailedTarIsReportedWithBothOutputsAndLeavesNoListFile) {
  tree_.write("a.txt", "one\n");
  const stdfs::path bin = tree_.home() / "bin";
  testing::write_text(bin / "tar", "#!/bin/sh\nprintf 'partial\\001'\nprintf 'boom' >&2\nexit 2\n");
  stdfs::permissions(bin / "tar", stdfs::perms::owner_all);
  // The fake directory goes in front so that its tar is found first; the old PATH stays behind it
  // because git and the other tools are still needed.
  const testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  // Standard output comes first and standard error follows with nothing between them. An octal
  // escape takes at most three digits, so the literal is byte 1 followed by "boom".
  EXPECT_EQ(testing::error_of([&] { repo_archive_base64(tree_.root()); }).full_text(),
            "tar archive failed: partial\001boom");
  EXPECT_TRUE(temp_files().empty());
}

// Three versions are kept apart: "one" in the branch base, "two" in HEAD and "three" in the
// working tree. The removed and added lines of a diff thus tell which two were compared.
TEST_F(RepoSnapshotTest, DiffsTheWorkingTreeOrTheIndexAgainstTheBase) {
  tree_.write("a.txt", "one\n");
  commit_all();
  tree_.git(tree_.root(), {"branch", "base"});
  tree_.write("a.txt", "two\n");
  commit_all();
  tree_.write("a.txt", "three\n");

  const std::string working = git_diff_for_rust(tree_.root(), false, std::nullopt);
  EXPECT_NE(working.find("-two\n+three\n"), std::string::npos) << working;
  // Nothing has been staged since the last commit, so the index equals HEAD and the diff is empty
  // although the working tree differs.
  EXPECT_EQ(git_diff_for_rust(tree_.root(), true, std::nullopt), "");

  // Once staged, the index holds "three", and against base the diff skips over the "two" of HEAD.
  tree_.git(tree_.root(), {"add", "a.txt"});
  const std::string staged = git_diff_for_rust(tree_.root(), true, "base");
  EXPECT_NE(staged.find("-one\n+three\n"), std::string::npos) << staged;
}

TEST_F(RepoSnapshotTest, ABadBaseFailsAndIsNeverReadAsAnOption) {
  tree_.write("a.txt", "one\n");
  commit_all();
  const std::string missing =
      testing::error_of([&] { git_diff_for_rust(tree_.root(), false, "nope"); }).full_text();
  EXPECT_TRUE(missing.starts_with("git diff failed: ")) << missing;

  // A base that looks like an option must not make git write a file.
  const stdfs::path planted = tree_.home() / "written-by-git";
  // Taken as an option, this base would make git diff write its output to the planted path and
  // report success. The failure and the absent file are therefore both checked.
  const std::string option = testing::error_of([&] {
                               git_diff_for_rust(tree_.root(), false, "--output=" + planted.string());
                             }).full_text();
  EXPECT_TRUE(option.starts_with("git diff failed: ")) << option;
  EXPECT_FALSE(stdfs::exists(planted));
}

TEST_F(RepoSnapshotTest, WithoutCommitsTheDiffAgainstHeadFails) {
  tree_.write("a.txt", "one\n");
  // Listing files needs no commit, so the archive still works here; only the diff depends on HEAD
  // naming one.
  EXPECT_FALSE(repo_archive_base64(tree_.root()).empty());
  const std::string text =
      testing::error_of([&] { git_diff_for_rust(tree_.root(), false, std::nullopt); }).full_text();
  EXPECT_TRUE(text.starts_with("git diff failed: ")) << text;
}

TEST_F(RepoSnapshotTest, ScratchFilesArePrivateFreshAndRemoved) {
  stdfs::path path;
  {
    const ScratchFile file("kelvane-rust-", ".patch", "data");
    path = file.path();
    EXPECT_EQ(temp_files(), std::vector<std::string>{path.filename()});
    const std::string name = path.filename();
    // Between prefix and suffix stand 36 characters, the length of a hyphenated UUID. The prefix
    // is 13 long, so the first and last hyphens, at offsets 8 and 23 of that part, are at 21 and
    // 36 of the name. The size is asserted because the lines below index into the string.
    ASSERT_EQ(name.size(), std::string("kelvane-rust-").size() + 36 + std::string(".patch").size()) << name;
    EXPECT_TRUE(name.starts_with("kelvane-rust-") && name.ends_with(".patch")) << name;
    EXPECT_EQ(name[13 + 8], '-');
    EXPECT_EQ(name[13 + 23], '-');
    struct stat st {};
    // lstat looks at the entry itself, so the mode of a link's target could not pass for that of
    // the file.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::read_text(path), "data");
  }
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_TRUE(temp_files().empty());

  // Overrides the fixture's TMPDIR for the rest of the test. With no such directory the file
  // cannot be created, and the constructor has to throw.
  const testing::ScopedEnv missing_tmp("TMPDIR", (tree_.home() / "no-such-dir").string());
  const std::string text = testing::error_of([] { ScratchFile("kelvane-rust-", ".patch", "x"); }).full_text();
  EXPECT_TRUE(text.starts_with("write ")) << text;
}

}  // namespace
}  // namespace kelvane::app
