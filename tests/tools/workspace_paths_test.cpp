#include "tools/workspace_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_executor.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;
using config::WorkspaceGuard;
using testing::error_of;

// A workspace inside a temporary directory, with a sibling outside it.
class WorkspacePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    top = stdfs::canonical(temp.path());
    root = top / "ws";
    stdfs::create_directories(root / "src");
    stdfs::create_directories(top / "outside");
    std::ofstream(top / "outside" / "secret.txt") << "x";
  }
  stdfs::path resolve(std::string_view text, WorkspaceGuard guard = WorkspaceGuard::Strict) {
    return resolve_workspace_path(guard, root, text);
  }
  std::string refusal(std::string_view text, WorkspaceGuard guard = WorkspaceGuard::Strict) {
    return error_of([&] { resolve(text, guard); }).what();
  }

  testing::TempDir temp;
  stdfs::path top;
  stdfs::path root;
};

TEST_F(WorkspacePaths, StrictResolvesInsideTheCanonicalRoot) {
  EXPECT_EQ(resolve("src"), root / "src");
  EXPECT_EQ(resolve((root / "src").string()), root / "src");
  EXPECT_EQ(resolve(""), root);
  EXPECT_EQ(resolve("new_dir/sub/file.txt"), root / "new_dir/sub/file.txt");
  EXPECT_EQ(resolve("a/./b"), root / "a/b");
  EXPECT_EQ(resolve("src/../x"), root / "x");
  EXPECT_EQ(resolve("src//"), root / "src");
}

TEST_F(WorkspacePaths, StrictRefusesWhatLeavesTheWorkspace) {
  stdfs::create_symlink(top / "outside", root / "link_dir");
  stdfs::create_symlink(top / "outside" / "secret.txt", root / "link_file");
  stdfs::create_symlink(root / "link_file", root / "chain");
  stdfs::create_symlink(top / "outside" / "missing.txt", root / "dangling");
  for (const std::string text : {"../outside/secret.txt", "link_dir/secret.txt", "link_file", "chain",
                                 "dangling", "link_dir/new/file", "/etc/passwd", "../ws2/x"}) {
    EXPECT_EQ(refusal(text), "path '" + text + "' escapes the workspace '" + root.string() + "'");
  }
  const auto joined = (root / "missing/../x").string();
  EXPECT_EQ(refusal("missing/../x"), "could not resolve path '" + joined + "'");
}

TEST_F(WorkspacePaths, OffTakesPathsAsWrittenButStillNeedsTheRoot) {
  EXPECT_EQ(resolve("../x", WorkspaceGuard::Off), root / "../x");
  EXPECT_EQ(resolve("/etc/passwd", WorkspaceGuard::Off), stdfs::path("/etc/passwd"));
  for (const auto guard : {WorkspaceGuard::Off, WorkspaceGuard::Strict}) {
    EXPECT_EQ(refusal(std::string("src\0/../../outside/secret.txt", 29), guard),
              "nul byte found in provided data");
  }
  root = top / "no_such_root";
  EXPECT_EQ(refusal("x", WorkspaceGuard::Off), "canonicalize " + root.string());
}

TEST_F(WorkspacePaths, AnchoringAMissingPath) {
  EXPECT_EQ(canonicalize_or_anchor(root / "src" / ".." / "new"), root / "new");
  stdfs::create_symlink("missing_target/f", root / "src" / "rel_dangling");
  EXPECT_EQ(canonicalize_or_anchor(root / "src" / "rel_dangling"), root / "src/missing_target/f");
  stdfs::create_symlink("loop_b", root / "loop_a");
  stdfs::create_symlink("loop_a", root / "loop_b");
  EXPECT_EQ(std::string(error_of([&] { canonicalize_or_anchor(root / "loop_a" / "x"); }).what()),
            "canonicalize " + (root / "loop_a" / "x").string());
  EXPECT_EQ(canonicalize_or_anchor(root / "src" / "n1" / "n2"), root / "src/n1/n2");
  EXPECT_EQ(std::string(error_of([&] { canonicalize_or_anchor("rel_missing"); }).what()),
            "could not resolve path 'rel_missing'");
}

TEST_F(WorkspacePaths, DisplayStripsTheRootAsGiven) {
  EXPECT_EQ(display_path(root, root), "");
  EXPECT_EQ(display_path(root, root / "src/main.rs"), "src/main.rs");
  EXPECT_EQ(display_path(root, top / "ws2/x"), (top / "ws2/x").string());
  EXPECT_EQ(display_path("/w", stdfs::path("/w/a\xFF")), "a\xEF\xBF\xBD");
}

TEST(DefaultIgnoredComponents, AnyComponentCountsCaseSensitively) {
  const std::pair<const char*, bool> cases[] = {
      {"src/node_modules/x.js", true},
      {"target", true},
      {"a/.git/config", true},
      {"/data/x", true},
      {"Target/x", false},
      {"datasets/x", false},
      {"node_modules2", false},
      {"a/.gitignore", false},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(path_has_default_ignored_component(path), expected) << path;
}

}  // namespace
}  // namespace kelvane::tools
