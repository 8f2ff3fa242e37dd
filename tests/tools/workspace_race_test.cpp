// The file tools raced: while they run, another thread swaps a directory of
// the workspace for a link to a directory outside it, as fast as it can. A
// path checked while it was the directory may be used while it is the link;
// no call may then read, list, find, create, change, move or delete anything
// outside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "tools/executor_workspace.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_text;
using kelvane::testing::write_text;

std::set<std::string> tree_of(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    out.insert(entry.path().string() + " " + (entry.is_regular_file() ? read_text(entry.path()) : ""));
  }
  return out;
}

class WorkspaceRace : public kelvane::testing::ExecutorWorkspace {
 protected:
  void SetUp() override {
    ExecutorWorkspace::SetUp();
    // "sub" and "swap" trade places: one is the directory inside, the other
    // a link to "outside".
    write_text(root / "sub" / "secret.txt", "inside secret\n");
    write_text(root / "sub" / "patchme.txt", "alpha\n");
    write_text(outside / "secret.txt", "OUTSIDE secret\n");
    write_text(outside / "patchme.txt", "alpha\n");
    write_text(outside / "victim.txt", "OUTSIDE victim\n");
    write_text(outside / "outside_only.txt", "OUTSIDE secret\n");
    stdfs::create_symlink(outside, root / "swap");
    before = tree_of(outside);
  }

  std::set<std::string> before;
};

TEST_F(WorkspaceRace, ASwappedDirectoryNeverLeadsAToolOutside) {
  const std::pair<const char*, std::string> calls[] = {
      {"read_file", R"({"path":"sub/secret.txt"})"},
      {"list_files", R"({"path":"sub"})"},
      {"search", R"({"pattern":"secret","path":"sub"})"},
      {"write_file", R"({"path":"sub/new.txt","content":"written"})"},
      {"create_dir", R"({"path":"sub/newdir/deeper"})"},
      {"apply_patch", R"({"path":"sub/patchme.txt","patch":"@@ -1 +1 @@\n-alpha\n+alpha\n"})"},
      {"delete_file", R"({"path":"sub/victim.txt"})"},
      {"rename_file", R"({"from":"sub/victim.txt","to":"stolen.txt"})"},
  };
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string a = (root / "sub").string();
    const std::string b = (root / "swap").string();
    while (!done.load(std::memory_order_relaxed))
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });

  int runs = 0;
  int succeeded = 0;
  std::vector<std::string> leaks;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < until && leaks.size() < 5;
       ++round) {
    for (const auto& [tool, arguments] : calls) {
      const ToolRunResult result = run(tool, arguments);
      ++runs;
      if (result.ok) ++succeeded;
      if (result.content.find("OUTSIDE") != std::string::npos ||
          result.content.find("outside_only") != std::string::npos) {
        leaks.push_back(std::string(tool) + ": " + result.content);
      }
    }
  }
  done = true;
  swapper.join();

  EXPECT_TRUE(leaks.empty()) << leaks.size() << " calls showed the outside, the first: " << leaks.front();
  EXPECT_EQ(tree_of(outside), before);
  EXPECT_FALSE(stdfs::exists(root / "stolen.txt"));
  EXPECT_GT(succeeded, 0) << "of " << runs << " calls";
}

}  // namespace
}  // namespace kelvane::tools
