// Where git and the walk share a rule, the walk leaves out exactly what git
// leaves out: the files it reports are those `git ls-files --others
// --exclude-standard` lists, and every path below the root is reported
// exactly when `git check-ignore` does not name it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::walk {
namespace {

using kelvane::testing::sorted_lines;
using kelvane::testing::WalkTree;

// The files of a walk listing (directories dropped).
std::vector<std::string> files_of(const std::vector<std::string>& walked) {
  // The walk marks a directory with a trailing "/", so the suffix alone decides. The order of the
  // input is kept.
  std::vector<std::string> out;
  for (const std::string& p : walked) {
    if (!p.ends_with('/')) out.push_back(p);
  }
  return out;
}

// Every path below the root but ".git", without a trailing "/".
std::vector<std::string> all_paths(const WalkTree& tree) {
  std::vector<std::string> out;
  // With the ignore sources off, the walk gives the full set of paths that git is then asked to
  // judge.
  for (const std::string& p : tree.walk(tree.root(), IgnoreSources::all(false))) {
    out.push_back(p.ends_with('/') ? p.substr(0, p.size() - 1) : p);
  }
  return out;
}

// Checks one tree twice: its files against git's own listing, then files and directories together
// against what git check-ignore leaves over. The label names the tree in any failure.
void expect_agreement(const WalkTree& tree, const std::string& label) {
  SCOPED_TRACE(label);
  const std::vector<std::string> walked = tree.walk();
  // Vectors compare element by element, so both listings must come in the same order, not just
  // hold the same names.
  EXPECT_EQ(files_of(walked), tree.git_files());

  // Directories too: reported exactly when git does not ignore them.
  const std::vector<std::string> everything = all_paths(tree);
  const std::vector<std::string> ignored = tree.git_check_ignore(everything);
  std::vector<std::string> kept;
  for (const std::string& p : everything) {
    // The binary search relies on git_check_ignore returning its paths in std::string order; an
    // unsorted list could hide an ignored path.
    if (!std::binary_search(ignored.begin(), ignored.end(), p)) kept.push_back(p);
  }
  std::vector<std::string> walked_plain;
  for (const std::string& p : walked)
    walked_plain.push_back(p.ends_with('/') ? p.substr(0, p.size() - 1) : p);
  // Sorting has to follow the removal of the slash: "a/" sorts after "a.o", but "a" sorts before
  // it.
  std::sort(walked_plain.begin(), walked_plain.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(walked_plain, kept);
}

// The default for links lets most cases stop after the file list.
struct PatternCase {
  const char* name;
  std::map<std::string, std::string> ignore_files;  // path below the root -> text
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> links = {};  // target, link
};

TEST(GitAgreement, PatternCases) {
  // Many names are near misses for the patterns: "a.oo" beside "a.o", "src/build" as a file beside
  // the directory "build", and "trail " with a real space at its end. A pattern that matches too
  // much therefore shows up as well as one that matches too little.
  const std::vector<std::string> common = {"a.o",
                                           "a.oo",
                                           "src/b.o",
                                           "src/main.c",
                                           "build/out",
                                           "src/build",
                                           "doc/a.txt",
                                           "doc/sub/b.txt",
                                           "keep.txt",
                                           "notes.txt",
                                           "dir/keep",
                                           "dir/drop",
                                           "x/a/b",
                                           "a/b",
                                           "a/z",
                                           "a/q/z",
                                           "a/q/r/z",
                                           "foo/x",
                                           "foo/d/y",
                                           "#hash",
                                           "!bang",
                                           "trail ",
                                           "space",
                                           "ac.c",
                                           "bc.c",
                                           "cc.c",
                                           "file1.c",
                                           "file12.c",
                                           "\xC3\xA9t\xC3\xA9.txt",
                                           "README.md",
                                           "sub/README.md",
                                           "sub/x.md",
                                           "root-only",
                                           "sub/root-only",
                                           "deep/er/est/leaf.c"};
  const PatternCase cases[] = {
      {"suffix", {{".gitignore", "*.o\n"}}, common},
      {"directory only", {{".gitignore", "build/\n"}}, common},
      {"anchored at the root", {{".gitignore", "/root-only\n"}}, common},
      {"middle slash anchors", {{".gitignore", "a/b\ndoc/*.txt\n"}}, common},
      {"star before slash takes one component", {{".gitignore", "*/b\n*/*/z\n"}}, common},
      {"double star between components", {{".gitignore", "a/**/z\n"}}, common},
      {"double star at the start", {{".gitignore", "**/z\n**/README.md\n"}}, common},
      {"double star at the end", {{".gitignore", "foo/**\n"}}, common},
      {"everything", {{".gitignore", "**\n"}}, common},
      {"negation", {{".gitignore", "*.txt\n!keep.txt\n"}}, common},
      {"no way back into an ignored directory", {{".gitignore", "dir/\n!dir/keep\n"}}, common},
      {"way back below a star", {{".gitignore", "dir/*\n!dir/keep\n"}}, common},
      {"negation then ignore again", {{".gitignore", "*.c\n!*.c\nac.c\n"}}, common},
      {"escapes", {{".gitignore", "\\#hash\n\\!bang\ntrail\\ \nspace   \n"}}, common},
      {"comments and blank lines", {{".gitignore", "# a.o\n\n   \n#\nnotes.txt\n"}}, common},
      {"sets and question marks", {{".gitignore", "[ab]c.c\nfile?.c\n[!a-z]*\n"}}, common},
      {"classes", {{".gitignore", "file[[:digit:]][[:digit:]].c\n"}}, common},
      {"unclosed set matches nothing", {{".gitignore", "[ab\na.o\n"}}, common},
      {"carriage returns and a byte-order mark",
       {{".gitignore",
         "\xEF\xBB\xBF"
         "a.o\r\nkeep.txt\r\n"}},
       common},
      {"no final line feed", {{".gitignore", "a.o\nnotes.txt"}}, common},
      {"non-ASCII names", {{".gitignore", "\xC3\xA9*.txt\n"}}, common},
      {"nested file wins over the root", {{".gitignore", "*.md\n"}, {"sub/.gitignore", "!x.md\n"}}, common},
      {"nested anchored patterns are relative to their directory",
       {{"sub/.gitignore", "/root-only\n/README.md\n"}, {"doc/.gitignore", "sub/\n"}},
       common},
      {"nested ignore of a whole subtree", {{"deep/.gitignore", "er\n"}}, common},
      {"pattern naming the ignore file itself", {{".gitignore", ".gitignore\n*.c\n"}}, common},
      {"directory pattern does not match a link to a directory",
       {{".gitignore", "lnk/\nlnk2\n"}},
       common,
       {{"src", "lnk"}, {"src", "lnk2"}}},
      {"trailing backslash", {{".gitignore", "a.o\\\nnotes.txt\n"}}, common},
  };
  for (const PatternCase& c : cases) {
    // A new tree for each case keeps ignore files from one case out of the next.
    WalkTree tree;
    tree.git_init();
    for (const std::string& f : c.files) tree.write(f);
    for (const auto& [target, link] : c.links) tree.symlink(target, link);
    for (const auto& [path, text] : c.ignore_files) tree.write(path, text);
    expect_agreement(tree, c.name);
  }
}

TEST(GitAgreement, RepositoryExcludeAndGlobalExcludes) {
  WalkTree tree;
  tree.git_init();
  for (const char* f : {"ex.txt", "gl.txt", "kept.txt", "sub/gl.txt", "sub/ex.txt", "both.txt"})
    tree.write(f);
  tree.write(".git/info/exclude", "ex.txt\nboth.txt\n");
  // A .gitignore outranks info/exclude, so both.txt comes back although the exclude file names it.
  tree.write(".gitignore", "!both.txt\n");
  // The default place of the global file, then core.excludesFile.
  kelvane::testing::write_text(tree.home() / ".config/git/ignore", "/gl.txt\n");
  // "/gl.txt" is anchored and leaves sub/gl.txt alone, while the plain "ex.txt" in the exclude
  // file also takes sub/ex.txt.
  expect_agreement(tree, "default global excludes");
  kelvane::testing::write_text(tree.home() / "my-ignore", "kept.txt\n");
  // Setting core.excludesFile replaces the default file instead of adding to it: gl.txt returns
  // and kept.txt goes.
  kelvane::testing::write_text(tree.home() / ".gitconfig", "[core]\n\texcludesFile = ~/my-ignore\n");
  expect_agreement(tree, "core.excludesFile");
  // The repository's own configuration comes last.
  tree.write("local-ignore", "gl.txt\n");
  // The repository's value overrides the one in the home directory, so kept.txt returns, and the
  // unanchored "gl.txt" now takes sub/gl.txt too.
  tree.git(tree.root(), {"config", "core.excludesFile", "local-ignore"});
  expect_agreement(tree, "repository configuration");
}

TEST(GitAgreement, LinkedWorktreeUsesTheSharedExcludeFile) {
  WalkTree tree;
  tree.git_init("main");
  tree.write("main/f.txt");
  tree.git(tree.root() / "main", {"add", "f.txt"});
  // The commit gives the new worktree something to check out, which is how f.txt gets into wt. The
  // identity is passed inline so that no configured user is needed.
  tree.git(tree.root() / "main",
           {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first"});
  tree.git(tree.root() / "main", {"worktree", "add", "-q", "../wt"});
  // A linked worktree has a .git file, not a directory; its info/exclude is the one in the main
  // repository, so this must hide wt/a.log.
  tree.write("main/.git/info/exclude", "*.log\n");
  tree.write("wt/a.log");
  tree.write("wt/b.txt");
  const std::vector<std::string> expected = {"b.txt", "f.txt"};
  EXPECT_EQ(files_of(tree.walk(tree.root() / "wt")), expected);
  // f.txt is tracked, so --others alone would miss it and --cached is needed. With -z the names
  // end in NUL, which is why the split is on '\0'.
  EXPECT_EQ(sorted_lines(tree.git(tree.root() / "wt",
                                  {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}),
                         '\0'),
            expected);
}

// Random trees with random ignore files at random depths.
class RandomTree {
 public:
  // A seed fixes the whole sequence of choices, so a failing tree can be built again with the same
  // standard library.
  explicit RandomTree(unsigned seed) : rng_(seed) {}

  void build(const WalkTree& tree) {
    // The empty string stands for the root. Directories join the list as they are made, so later
    // entries can land deeper.
    std::vector<std::string> dirs = {""};
    for (int i = 0; i < 60; ++i) {
      const std::string& parent = dirs[pick(dirs.size())];
      // The path is complete before dirs grows: push_back may move the elements and leave parent
      // dangling.
      const std::string path = (parent.empty() ? "" : parent + "/") + name();
      // symlink_status does not follow links, so a dangling link also counts as taken. Skipped
      // names mean a tree can have fewer than 60 entries.
      if (std::filesystem::exists(std::filesystem::symlink_status(tree.root() / path))) continue;
      const int kind = static_cast<int>(pick(10));
      // Of ten values, 0 to 2 make a directory, 3 a link and the other six a file.
      if (kind < 3) {
        tree.mkdir(path);
        dirs.push_back(path);
      } else if (kind == 3) {
        // "." links back to the directory that holds the link, a loop for a walk that follows
        // links; "missing" normally dangles.
        tree.symlink(pick(2) == 0 ? "." : "missing", path);
      } else {
        tree.write(path);
      }
    }
    for (const std::string& dir : dirs) {
      // About one directory in three gets an ignore file, with one to four patterns.
      if (pick(3) != 0) continue;
      std::string text;
      for (std::size_t n = 1 + pick(4); n > 0; --n) text += pattern() + "\n";
      tree.write((dir.empty() ? "" : dir + "/") + ".gitignore", text);
    }
  }

 private:
  // n must be at least 1, since n - 1 would wrap around for 0.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string name() {
    static const char* const kStems[] = {"a", "b", "ab", "build", "src", "x.c", "y.o", "z.txt", "doc", "é"};
    std::string n = kStems[pick(std::size(kStems))];
    // A third of the names get a digit from 0 to 2, which gives the patterns "a1" and "b2"
    // something to hit and turns "x.c" into a name that "*.c" misses.
    if (pick(3) == 0) n += std::to_string(pick(3));
    return n;
  }

  std::string pattern() {
    static const char* const kPieces[] = {"a",  "b",  "ab",   "build", "src", "*.c", "*.o", "z.txt", "doc",
                                          "a*", "?b", "[ab]", "[!a]*", "*",   "é*",  "**",  "a1",    "b2"};
    std::string p;
    // Three times in five the pattern is a single piece, otherwise two or three joined by slashes.
    const std::size_t parts = pick(5) < 3 ? 1 : 2 + pick(2);
    for (std::size_t i = 0; i < parts; ++i) {
      if (i > 0) p += "/";
      p += kPieces[pick(std::size(kPieces))];
    }
    if (pick(4) == 0) p = "/" + p;
    if (pick(4) == 0) p += "/";
    // The "!" goes on last because it negates only as the first character: "a/b" can grow to
    // "!/a/b/", whereas "/!a/b/" would look for a literal "!".
    if (pick(4) == 0) p = "!" + p;
    return p;
  }

  // Every choice draws from this one generator, so adding or reordering a draw changes the trees
  // of all seeds.
  std::mt19937 rng_;
};

TEST(GitAgreement, RandomTrees) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    WalkTree tree;
    tree.git_init();
    RandomTree(seed).build(tree);
    // The seed is in the label, so a failure says which tree to rebuild.
    expect_agreement(tree, "seed " + std::to_string(seed));
  }
}

}  // namespace
}  // namespace kelvane::walk
