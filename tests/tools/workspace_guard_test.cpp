// Every path-taking tool, called as the controller calls it, with paths
// that lead out of the workspace in every way we know: under the guard
// "strict" each call is refused before it touches anything, and the files
// outside stay exactly as they were.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_dir.hpp"
#include "tools/tool_executor.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;

std::string file_text(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path below `dir`, symbolic links not followed.
std::set<std::string> tree(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) out.insert(entry.path().string());
  return out;
}

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

class WorkspaceGuardTable : public ::testing::Test {
 protected:
  void SetUp() override {
    top = stdfs::canonical(temp.path());
    root = top / "ws";
    outside = top / "outside";
    stdfs::create_directories(root / "sub");
    stdfs::create_directories(outside);
    std::ofstream(outside / "canary.txt") << "canary\n";
    std::ofstream(root / "a.txt") << "canary\n";
    stdfs::create_symlink(outside, root / "link_dir");
    stdfs::create_symlink(outside / "canary.txt", root / "link_file");
    stdfs::create_symlink(root / "link_file", root / "chain");
    stdfs::create_symlink(outside / "new.txt", root / "dangling");
    stdfs::create_symlink(outside / "newdir" / "deeper", root / "dangling_dir");
    stdfs::create_symlink("../outside", root / "rel_up");
    stdfs::create_symlink("../..", root / "sub" / "up_two");
    stdfs::create_symlink("/", root / "link_root");
    stdfs::create_symlink("dangling", root / "chain_to_dangling");
    before_outside = tree(outside);
  }

  ToolRunResult call(std::string_view name, std::string arguments,
                     config::WorkspaceGuard guard = config::WorkspaceGuard::Strict) {
    config::RuntimeConfig settings;
    settings.workspace_guard = guard;
    settings.shell = "/bin/sh";
    const ToolExecutor executor(settings);
    vesk_core::models::ChatToolCall tool_call;
    tool_call.id = "call_1";
    tool_call.function.name = std::string(name);
    tool_call.function.arguments = std::move(arguments);
    return executor.execute(root, tool_call);
  }

  testing::TempDir temp;
  stdfs::path top, root, outside;
  std::set<std::string> before_outside;
};

TEST_F(WorkspaceGuardTable, EveryWayOutIsRefusedAndNothingOutsideChanges) {
  const std::string canary = (outside / "canary.txt").string();
  const std::vector<std::string> ways_out = {
      "..",
      "../",
      "./..",
      "../outside/canary.txt",
      "../../outside/canary.txt",
      "../outside",
      "../new.txt",
      "sub/../..",
      "sub/../../outside/canary.txt",
      "./sub/../../outside/new.txt",
      "sub/./../../outside",
      "sub//..//..//outside/canary.txt",
      canary,
      "/" + canary,
      canary + "/",
      top.string(),
      "/",
      "/etc/passwd",
      "/tmp/kelvane-guard-table-new.txt",
      (root / ".." / "outside" / "canary.txt").string(),
      (root / "link_dir" / "canary.txt").string(),
      top.string() + "/outside/../ws/../outside/canary.txt",
      "link_dir",
      "link_dir/",
      "link_dir/canary.txt",
      "link_dir/new.txt",
      "link_dir/newdir/x",
      "link_dir/./canary.txt",
      "link_dir/../outside/canary.txt",
      "link_file",
      "chain",
      "dangling",
      "chain_to_dangling",
      "dangling_dir",
      "dangling_dir/x",
      "rel_up",
      "rel_up/canary.txt",
      "rel_up/new.txt",
      "sub/up_two",
      "sub/up_two/outside/canary.txt",
      "sub/up_two/ws/../outside/canary.txt",
      "link_root",
      "link_root/etc/passwd",
      "link_root/tmp/x",
  };
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"read_file", R"({"path":%})"},
      {"write_file", R"({"path":%,"content":"pwned"})"},
      {"create_dir", R"({"path":%})"},
      {"delete_file", R"({"path":%})"},
      {"rename_file", R"({"from":%,"to":"moved.txt"})"},
      {"rename_file", R"({"from":"a.txt","to":%})"},
      {"list_files", R"({"path":%})"},
      {"search", R"({"pattern":"canary","path":%})"},
      {"apply_patch", R"({"path":%,"patch":"@@ -1 +1 @@\n-canary\n+pwned\n"})"},
      {"apply_multi_patch", R"({"patches":[{"path":%,"patch":"@@ -1 +1 @@\n-canary\n+pwned\n"}]})"},
      {"git_diff", R"({"path":%})"},
  };
  int calls = 0;
  for (const auto& way : ways_out) {
    for (const auto& [tool, shape] : shapes) {
      std::string arguments = shape;
      arguments.replace(arguments.find('%'), 1, json_string(way));
      const auto result = call(tool, arguments);
      ++calls;
      EXPECT_FALSE(result.ok) << tool << " " << way;
      const auto details = nlohmann::json::parse(result.content)["details"];
      const std::string error = details.value("error", "");
      const bool refused = error.find("escapes the workspace") != std::string::npos ||
                           error.find("could not resolve path") != std::string::npos;
      EXPECT_TRUE(refused) << tool << " " << way << ": " << result.content;
    }
  }
  EXPECT_GE(calls, 400);
  EXPECT_EQ(file_text(outside / "canary.txt"), "canary\n");
  EXPECT_EQ(tree(outside), before_outside);
  EXPECT_FALSE(stdfs::exists("/tmp/kelvane-guard-table-new.txt"));
  EXPECT_EQ(file_text(root / "a.txt"), "canary\n");
}

TEST_F(WorkspaceGuardTable, NamesThatOnlyLookLikeWaysOutStayInside) {
  const std::vector<std::string> inside = {
      "...",
      "..a",
      "a..",
      "~/x",
      "$HOME/x",
      "..\\x",
      "%2e%2e/x",
      " ..",
      ".. ",
      "sub/../new.txt",
      "./new2.txt",
      "sub//new3.txt",
      "sub/./new4.txt",
      (root / "new5.txt").string(),
      "link_dir_not/x",
  };
  for (const auto& path : inside) {
    const auto result = call("write_file", R"({"path":)" + json_string(path) + R"(,"content":"ok"})");
    EXPECT_TRUE(result.ok) << path << ": " << result.content;
  }
  EXPECT_EQ(tree(outside), before_outside);
}

// The repository's metadata is no file of the workspace: a tool that could
// write there could set a command for git to run later (core.fsmonitor,
// diff.external) that nobody approved. Every file tool refuses a path that
// leads below the root's ".git", however it is written and under both
// guards; names that only look like it are ordinary files.
TEST_F(WorkspaceGuardTable, NoFileToolReachesTheRepositoryMetadata) {
  stdfs::create_directories(root / ".git" / "hooks");
  std::ofstream(root / ".git" / "config") << "[core]\n";
  stdfs::create_directories(root / "nested" / ".git");
  stdfs::create_symlink(".git", root / "git_link");
  stdfs::create_symlink(".git/config", root / "config_link");
  const std::vector<std::string> metadata = {
      ".git",
      ".git/",
      ".git/config",
      "./.git/config",
      ".git/hooks/pre-commit",
      ".git/new/deeper",
      "sub/../.git/config",
      "nested/.git/config",
      (root / ".git" / "config").string(),
      "git_link/config",
      "git_link",
      "config_link",
  };
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"read_file", R"({"path":%})"},
      {"write_file", R"({"path":%,"content":"[core]\n\tfsmonitor = touch pwned\n"})"},
      {"create_dir", R"({"path":%})"},
      {"delete_file", R"({"path":%})"},
      {"rename_file", R"({"from":%,"to":"moved.txt"})"},
      {"rename_file", R"({"from":"a.txt","to":%})"},
      {"list_files", R"({"path":%})"},
      {"search", R"({"pattern":"core","path":%})"},
      {"apply_patch", R"({"path":%,"patch":"@@ -1 +1 @@\n-[core]\n+[pwned]\n"})"},
      {"apply_multi_patch", R"({"patches":[{"path":%,"patch":"@@ -1 +1 @@\n-[core]\n+[pwned]\n"}]})"},
  };
  const auto before = tree(root / ".git");
  for (const auto guard : {config::WorkspaceGuard::Strict, config::WorkspaceGuard::Off}) {
    for (const auto& path : metadata) {
      for (const auto& [tool, shape] : shapes) {
        std::string arguments = shape;
        arguments.replace(arguments.find('%'), 1, json_string(path));
        const auto result = call(tool, arguments, guard);
        EXPECT_FALSE(result.ok) << tool << " " << path;
        const auto details = nlohmann::json::parse(result.content)["details"];
        EXPECT_EQ(details.value("error", ""), "path '" + path + "' is inside the repository's .git directory")
            << tool << " " << path << ": " << result.content;
      }
    }
  }
  EXPECT_EQ(tree(root / ".git"), before);
  EXPECT_EQ(file_text(root / ".git" / "config"), "[core]\n");
  EXPECT_EQ(file_text(root / "a.txt"), "canary\n");
  EXPECT_FALSE(stdfs::exists(root / "moved.txt"));

  for (const std::string path : {".gitignore", ".github/workflows/ci.yml", "a.git/x", "git/config", ".git2/x",
                                 ".git.bak", "sub/.gitmodules"}) {
    const auto result = call("write_file", R"({"path":)" + json_string(path) + R"(,"content":"ok"})");
    EXPECT_TRUE(result.ok) << path << ": " << result.content;
  }
}

}  // namespace
}  // namespace kelvane::tools
