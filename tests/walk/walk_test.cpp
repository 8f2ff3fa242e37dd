/*
 * Runs Walker over small directory trees and compares the entries, depths and errors it reports
 * with expected ones. walk_in_order keeps the raw sequence of visitor calls, while tree.walk
 * yields paths relative to the base, with a slash after directories and without the base itself.
 * The Walk tests cover traversal, links, filtering, stopping and errors; the WalkIgnoreFiles tests
 * cover which rule files count and which one wins. Dot files are entries like others, so the
 * ignore files a test writes turn up in its expected lists, but .git does not.
 */
#include "walk/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::walk {
namespace {

using kelvane::testing::WalkTree;
using Paths = std::vector<std::string>;

struct Seen {
  std::string path;
  FileType type;
  std::size_t depth;
};

// Returning true for each entry lets the walk run to its end. The vector has no lock, so this
// relies on run making its visitor calls one at a time. Each path is copied into a string so that
// it outlives the call.
std::vector<Seen> walk_in_order(const Walker& walker) {
  std::vector<Seen> seen;
  walker.run([&](const Entry& e) {
    seen.push_back({std::string(e.path), e.type, e.depth});
    return true;
  });
  return seen;
}

TEST(Walk, ReportsTheBaseFirstThenEachDirectoryBeforeItsWholeSubtree) {
  WalkTree tree;
  for (const char* f : {"a/b/c.txt", "a/b/d.txt", "a/e.txt", ".hidden", "top.txt", "z/y/x/w.txt"})
    tree.write(f);
  const std::string root = tree.root().string();
  const std::vector<Seen> seen = walk_in_order(Walker(tree.root()));

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, root);
  EXPECT_EQ(seen[0].depth, 0u);
  EXPECT_EQ(seen[0].type, FileType::Directory);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const std::string& p = seen[i].path;
    const std::string parent = p.substr(0, p.rfind('/'));
    // The parent came earlier, and nothing outside the parent came between
    // them: each subtree is reported in one piece.
    std::size_t j = i;
    // Steps back from the entry until seen[j - 1] is its parent. For a/b/c.txt the parent is a/b,
    // and whatever is passed on the way, such as a/b/d.txt, must start with "a/b/".
    while (j > 0 && seen[j - 1].path != parent) {
      --j;
      EXPECT_TRUE(seen[j].path.starts_with(parent + "/")) << seen[j].path << " inside " << parent;
    }
    // j reaches 0 only when no earlier entry is the parent.
    EXPECT_GT(j, 0u) << p;
    // Depth equals the number of slashes after the root: "/a/b/c.txt" has three, so its depth is
    // 3.
    EXPECT_EQ(seen[i].depth, std::count(p.begin() + static_cast<long>(root.size()), p.end(), '/'));
  }
  // The loop checks only entries that were seen; this list also proves that none is missing.
  const Paths expected = {".hidden", "a/", "a/b/", "a/b/c.txt", "a/b/d.txt",  "a/e.txt",
                          "top.txt", "z/", "z/y/", "z/y/x/",    "z/y/x/w.txt"};
  EXPECT_EQ(tree.walk(), expected);
}

TEST(Walk, LinksAreEntriesAndNeverFollowedBelowTheBase) {
  WalkTree tree;
  tree.write("real/f.txt");
  tree.symlink("real", "to-dir");
  tree.symlink("real/f.txt", "to-file");
  tree.symlink("nowhere", "dangling");
  tree.symlink(".", "loop");
  std::map<std::string, FileType> types;
  // Cutting off the root leaves "" as the key of the base. Following "loop", which points at its
  // own directory, would add keys such as "/loop/real".
  for (const Seen& s : walk_in_order(Walker(tree.root())))
    types[s.path.substr(tree.root().string().size())] = s.type;
  const std::map<std::string, FileType> expected = {
      {"", FileType::Directory},      {"/real", FileType::Directory},  {"/real/f.txt", FileType::Regular},
      {"/to-dir", FileType::Symlink}, {"/to-file", FileType::Symlink}, {"/dangling", FileType::Symlink},
      {"/loop", FileType::Symlink},
  };
  EXPECT_EQ(types, expected);
}

TEST(Walk, BaseThatIsALinkToADirectoryIsWalkedThrough) {
  WalkTree tree;
  tree.write("real/f.txt");
  tree.symlink("real", "link");
  const std::vector<Seen> seen = walk_in_order(Walker(tree.root() / "link"));
  ASSERT_EQ(seen.size(), 2u);
  // The base is reported as what the link points to, yet the paths below it keep the link's name
  // instead of "real".
  EXPECT_EQ(seen[0].type, FileType::Directory);
  EXPECT_EQ(seen[1].path, (tree.root() / "link" / "f.txt").string());
}

TEST(Walk, BaseThatIsAFileIsTheOnlyEntryAndAMissingBaseIsAnError) {
  WalkTree tree;
  tree.write("f.txt");
  const std::vector<Seen> file = walk_in_order(Walker(tree.root() / "f.txt"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].type, FileType::Regular);

  std::vector<WalkError> errors;
  Walker missing(tree.root() / "missing");
  // The handler has to be set before the walk, since the failure to open the base is reported
  // during run and not by the constructor.
  missing.on_error([&](const WalkError& e) { errors.push_back(e); });
  EXPECT_TRUE(walk_in_order(missing).empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].errnum, ENOENT);
  EXPECT_EQ(errors[0].path, (tree.root() / "missing").string());
}

TEST(Walk, BaseWithATrailingSlashGetsNoDoubleSlash) {
  WalkTree tree;
  tree.write("d/f.txt");
  const std::vector<Seen> seen = walk_in_order(Walker(tree.root().string() + "/"));
  ASSERT_EQ(seen.size(), 3u);
  // The entries can only come as base, d, d/f.txt, because a directory precedes its contents, so
  // index 2 is the file.
  EXPECT_EQ(seen[2].path, tree.root().string() + "/d/f.txt");
}

TEST(Walk, FilterLeavesOutEntriesAndNeverEntersARejectedDirectory) {
  WalkTree tree;
  for (const char* f : {"skip/a.txt", "skip/deeper/b.txt", "keep/skip", "keep/c.txt"}) tree.write(f);
  std::vector<std::string> offered;
  Walker walker(tree.root());
  walker.filter_entry([&](const Entry& e) {
    // substr throws when its start lies past the end, which size() + 1 would do for the base path.
    // The filter therefore must not be offered the base; the visitor below does get it and checks
    // depth first.
    offered.emplace_back(e.path.substr(tree.root().string().size() + 1));
    return e.name != "skip";
  });
  Paths reported;
  walker.run([&](const Entry& e) {
    if (e.depth > 0) reported.emplace_back(e.path.substr(tree.root().string().size() + 1));
    return true;
  });
  std::sort(offered.begin(), offered.end());
  std::sort(reported.begin(), reported.end());
  // "skip" is offered once as a directory and "keep/skip" once as a file, but nothing below skip/
  // is offered, so the rejected directory was not read.
  EXPECT_EQ(offered, (Paths{"keep", "keep/c.txt", "keep/skip", "skip"}));
  EXPECT_EQ(reported, (Paths{"keep", "keep/c.txt"}));
}

TEST(Walk, VisitorStopsTheWalk) {
  WalkTree tree;
  for (int i = 0; i < 20; ++i) tree.write("d" + std::to_string(i % 4) + "/f" + std::to_string(i));
  int calls = 0;
  // The fifth call returns false. The tree holds 25 entries (20 files, 4 directories, the base),
  // so a count of exactly 5 shows that no call follows the refusal.
  Walker(tree.root()).run([&](const Entry&) { return ++calls < 5; });
  EXPECT_EQ(calls, 5);
}

TEST(Walk, UnreadableDirectoryIsReportedThenPassedOver) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  WalkTree tree;
  tree.write("locked/secret.txt");
  tree.write("open.txt");
  // Mode 0 stops the directory from being listed but not from being reported as an entry of its
  // parent. The mode is put back before the ASSERT below, which can return early and would leave
  // the directory locked.
  ASSERT_EQ(::chmod((tree.root() / "locked").c_str(), 0), 0);
  std::vector<WalkError> errors;
  Walker walker(tree.root());
  walker.on_error([&](const WalkError& e) { errors.push_back(e); });
  Paths reported;
  walker.run([&](const Entry& e) {
    reported.emplace_back(e.path);
    return true;
  });
  ::chmod((tree.root() / "locked").c_str(), 0700);
  EXPECT_EQ(reported.size(), 3u);  // the base, locked, open.txt
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].errnum, EACCES);
}

TEST(WalkIgnoreFiles, GitignoreAppliesOutsideARepositoryAndDotIgnoreOverridesIt) {
  WalkTree tree;
  for (const char* f : {"a.log", "keep.log", "b.txt", "sub/c.log", "sub/d.tmp"}) tree.write(f);
  tree.write(".gitignore", "*.log\n");
  tree.write(".ignore", "!keep.log\n");
  tree.write("sub/.ignore", "*.tmp\n");
  // The root .gitignore drops a.log and, one level down, sub/c.log; "!keep.log" in .ignore brings
  // keep.log back, and sub/.ignore drops sub/d.tmp.
  EXPECT_EQ(tree.walk(), (Paths{".gitignore", ".ignore", "b.txt", "keep.log", "sub/", "sub/.ignore"}));
  EXPECT_EQ(tree.walk(tree.root(), IgnoreSources::all(false)),
            (Paths{".gitignore", ".ignore", "a.log", "b.txt", "keep.log", "sub/", "sub/.ignore", "sub/c.log",
                   "sub/d.tmp"}));
  IgnoreSources only_gitignore = IgnoreSources::all(false);
  only_gitignore.gitignore = true;
  // With .ignore files switched off, keep.log is lost again and sub/d.tmp returns.
  EXPECT_EQ(tree.walk(tree.root(), only_gitignore),
            (Paths{".gitignore", ".ignore", "b.txt", "sub/", "sub/.ignore", "sub/d.tmp"}));
}

TEST(WalkIgnoreFiles, IgnoreFilesThatAreLinksAreNotRead) {
  WalkTree tree;
  tree.write("rules", "*.txt\n");
  tree.symlink("rules", ".gitignore");
  tree.write("a.txt");
  // Had the link been read, "*.txt" would have removed a.txt. The link itself is still listed.
  EXPECT_EQ(tree.walk(), (Paths{".gitignore", "a.txt", "rules"}));
}

TEST(WalkIgnoreFiles, FilesAboveTheBaseApplyUpToTheRepositoryRoot) {
  WalkTree tree;
  // Above the repository: not read, as git does not read it.
  tree.write(".gitignore", "*.txt\n");
  tree.git_init("repo");
  // A pattern with a slash is anchored at the directory of its file, so it hits
  // repo/sub/inner/anchored.c but not deeper/anchored.c. The pattern in info/exclude counts from
  // the repository root in the same way.
  tree.write("repo/.gitignore", "/sub/inner/anchored.c\nloose.c\n");
  tree.write("repo/.git/info/exclude", "sub/inner/excluded.c\n");
  tree.write("repo/sub/.ignore", "dot.c\n");
  for (const char* f : {"anchored.c", "loose.c", "excluded.c", "dot.c", "kept.txt", "deeper/anchored.c"}) {
    tree.write(std::string("repo/sub/inner/") + f);
  }
  const std::filesystem::path base = tree.root() / "repo" / "sub" / "inner";
  // kept.txt survives because the "*.txt" rule lies above the repository root, where the search
  // for parent files ends.
  EXPECT_EQ(tree.walk(base), (Paths{"deeper/", "deeper/anchored.c", "kept.txt"}));
  IgnoreSources no_parents;
  no_parents.parents = false;
  // excluded.c comes back too, so the exclude file of a repository whose root lies above the base
  // counts as a parent source.
  EXPECT_EQ(tree.walk(base, no_parents), (Paths{"anchored.c", "deeper/", "deeper/anchored.c", "dot.c",
                                                "excluded.c", "kept.txt", "loose.c"}));
}

TEST(WalkIgnoreFiles, OutsideARepositoryFilesAboveTheBaseApplyAsPlainIgnoreFiles) {
  WalkTree tree;
  tree.write("outer/.gitignore", "/inner/anchored.c\n*.o\n");
  for (const char* f : {"anchored.c", "x.o", "kept.c"}) tree.write(std::string("outer/inner/") + f);
  // No repository is set up here, yet outer/.gitignore applies, with "/inner/anchored.c" still
  // counted from outer/.
  EXPECT_EQ(tree.walk(tree.root() / "outer" / "inner"), (Paths{"kept.c"}));
}

TEST(WalkIgnoreFiles, TheBaseItselfIsNeverLeftOut) {
  WalkTree tree;
  tree.write(".gitignore", "build/\n");
  tree.write("build/out.o");
  EXPECT_EQ(tree.walk(), (Paths{".gitignore"}));
  // The parent's "build/" rule matches the base, but a base named outright is walked, and out.o is
  // not dropped for lying under an ignored directory.
  EXPECT_EQ(tree.walk(tree.root() / "build"), (Paths{"out.o"}));
}

TEST(WalkIgnoreFiles, NestedRepositoryHasItsOwnExcludeFile) {
  WalkTree tree;
  tree.git_init();
  tree.git_init("inner");
  tree.write(".git/info/exclude", "outer.c\n");
  tree.write("inner/.git/info/exclude", "inner.c\n");
  for (const char* f : {"outer.c", "inner.c", "inner/outer.c", "inner/inner.c"}) tree.write(f);
  // Each exclude file stops at its own repository: outer.c goes only at the top and inner.c only
  // inside inner/, so the two names survive in opposite places.
  EXPECT_EQ(tree.walk(), (Paths{"inner.c", "inner/", "inner/outer.c"}));
}

}  // namespace
}  // namespace kelvane::walk
