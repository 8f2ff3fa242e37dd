/*
 * Checks which paths a workspace walk leaves out. A table drives the default filter on bare path
 * strings, with nothing on disk, and a temporary tree drives whole walks. walk_of turns a walk
 * into a sorted list of paths relative to its base, so that a test can compare it with a literal
 * vector.
 */
#include "tools/search/workspace_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::tools {
namespace {

using kelvane::testing::WalkTree;

struct FilterCase {
  const char* base;
  const char* entry;
  bool keep;
};

TEST(DefaultIgnoreFilter, LooksForSkippedNamesOnlyBelowTheBase) {
  const FilterCase cases[] = {
      {"/ws", "/ws/src/main.rs", true},
      {"/ws", "/ws/node_modules", false},
      {"/ws", "/ws/a/b/target/x", false},
      {"/ws", "/ws/logs", false},
      {"/ws", "/ws/datasets/x", true},
      {"/ws", "/ws/Target/x", true},
      {"/ws", "/ws/.github/ci.yml", true},
      {"/ws/data", "/ws/data/raw.csv", true},
      {"/ws/data", "/ws/data/x/data", false},
      {"/ws/", "/ws/.git", false},
      {"/ws//./", "/ws/x/.tmp", false},
      {"/ws", "/elsewhere/node_modules/x", true},  // not below the base: kept
      {"/ws", "/ws2/node_modules", true},
      {"data", "data/x", true},
      {"data", "data/x/.next", false},
  };
  for (const FilterCase& c : cases) {
    // The filter is bound to its base when it is made, so each row builds its own. Under
    // "/ws/data", the path "/ws/data/x/data" is dropped for its second "data", not for the one in
    // the base.
    const auto keep = default_ignore_filter(c.base);
    walk::Entry entry;
    entry.path = c.entry;
    EXPECT_EQ(keep(entry), c.keep) << c.base << " : " << c.entry;
  }
}

std::vector<std::string> walk_of(const std::filesystem::path& root, const std::filesystem::path& base) {
  std::vector<std::string> out;
  workspace_walk(root, base).run([&](const walk::Entry& e) {
    // The base itself comes at depth 0 and has no relative part: substr past its end would throw.
    // For the base "/t/ws", "/t/ws/a.log" gives "a.log".
    if (e.depth > 0) out.emplace_back(e.path.substr(base.string().size() + 1));
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WorkspaceWalk, IgnoreFilesAreOffOnlyInsideASkippedDirectoryOfTheWorkspace) {
  WalkTree tree;
  const auto ws = tree.root() / "ws";
  for (const char* f : {"ws/a.log", "ws/node_modules/pkg/b.log", "ws/node_modules/pkg/node_modules/c",
                        "outside/d.log", "outside/node_modules/e"}) {
    tree.write(f);
  }
  tree.write("ws/.gitignore", "*.log\n");
  tree.write("ws/node_modules/pkg/.gitignore", "*.log\n");
  tree.write("outside/.gitignore", "*.log\n");
  EXPECT_EQ(walk_of(ws, ws), std::vector<std::string>{".gitignore"});
  // b.log is listed although two ignore files name *.log, while c stays out: a node_modules below
  // the base is still skipped.
  EXPECT_EQ(walk_of(ws, ws / "node_modules" / "pkg"), (std::vector<std::string>{".gitignore", "b.log"}));
  // A base outside the workspace honours ignore files, whatever its name.
  EXPECT_EQ(walk_of(ws, tree.root() / "outside"), std::vector<std::string>{".gitignore"});
}

}  // namespace
}  // namespace kelvane::tools
