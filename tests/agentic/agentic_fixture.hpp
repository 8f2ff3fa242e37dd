#pragma once
// A scratch world for the agentic tests: a home of its own (no user git
// configuration or excludes), a data directory holding the agentic
// directory, and helpers to make git repositories with commits in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/runtime_config.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::agentic::test {

class AgenticWorld {
 public:
  AgenticWorld() : ceiling_("GIT_CEILING_DIRECTORIES", tree_.root().string()) {
    tree_.mkdir("data");
    config_.paths.state_db_path = tree_.root() / "data" / "state.sqlite";
  }

  const std::filesystem::path& root() const { return tree_.root(); }
  const config::RuntimeConfig& config() const { return config_; }
  std::filesystem::path workspaces() const { return tree_.root() / "data" / "agentic" / "workspaces"; }

  void write(std::string_view relative, std::string_view text) const { tree_.write(relative, text); }
  std::string read(std::string_view relative) const { return testing::read_text(root() / relative); }
  void mkdir(std::string_view relative) const { tree_.mkdir(relative); }

  /// Runs git in `dir` (relative to the root); fails the test when it fails.
  std::string git(std::string_view dir, std::vector<std::string> args, std::vector<int> ok = {0}) const {
    std::vector<std::string> full = {"-c", "user.name=t", "-c", "user.email=t@example.com"};
    full.insert(full.end(), args.begin(), args.end());
    return tree_.git(root() / dir, full, std::move(ok));
  }
  /// A repository at `dir` with `files` committed (relative path, content).
  void make_repo(std::string_view dir, const std::vector<std::pair<std::string, std::string>>& files = {
                                           {"README.md", "hello\n"}}) const {
    tree_.git_init(dir);
    for (const auto& [path, text] : files) write(std::string(dir) + "/" + path, text);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "base"});
  }

 private:
  testing::WalkTree tree_;
  testing::ScopedEnv ceiling_;
  config::RuntimeConfig config_;
};

}  // namespace kelvane::agentic::test
