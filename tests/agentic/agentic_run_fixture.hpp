#pragma once
// A scratch repository, a state directory and a stand-in model for the
// workstream and run tests. The stand-in's model writes files through the
// workspace tools: "feature.txt" for a task, "fixed.txt" when asked to
// repair, then says it is done. The repository's `make test` passes only
// once "fixed.txt" exists, so a first attempt fails and one repair mends it.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "session/store/session_store.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::agentic::fixture {

namespace hosted = kelvane::testing::hosted;

/// The text of the last message of a chat request, and its role.
inline std::pair<std::string, std::string> last_message(const kelvane::testing::RecordedRequest& request) {
  const nlohmann::json body = request.json();
  const nlohmann::json& messages = body.at("messages");
  if (messages.empty()) return {"", ""};
  const nlohmann::json& last = messages.back();
  const std::string content = last.contains("content") && last["content"].is_string() ? last["content"] : "";
  return {last.value("role", ""), content};
}

/// Scripts the model described above.
inline void serve_file_writing_model(kelvane::testing::StandIn& svc) {
  hosted::serve_catalogue(svc);
  svc.on("POST", "/v1/chat/completions").handle([](const kelvane::testing::RecordedRequest& request) {
    const auto [role, content] = last_message(request);
    if (role == "tool") return hosted::answer("Done.");
    if (content.find("Verification failed.") != std::string::npos) {
      return hosted::calls("call_fix", "write_file", R"({"path":"fixed.txt","content":"fixed\n"})");
    }
    return hosted::calls("call_feature", "write_file", R"({"path":"feature.txt","content":"feature\n"})");
  });
}

class AgenticFixture {
 public:
  AgenticFixture() : store_(dir_.path() / "sessions") {
    std::filesystem::create_directories(source());
    tree_.git(source(), {"init", "-q", "."});
    write_source("Makefile", "test:\n\t@test -f fixed.txt || (echo 'missing fixed.txt'; exit 1)\n");
    write_source("README.md", "readme\n");
    commit("initial");
    serve_file_writing_model(svc_);
  }

  std::filesystem::path source() const { return tree_.root() / "repo"; }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path workspaces_dir() const { return data_dir() / "agentic" / "workspaces"; }

  void write_source(const std::string& name, const std::string& text) const {
    kelvane::testing::write_text(source() / name, text);
  }
  void commit(const std::string& message) const {
    tree_.git(source(), {"add", "-A"});
    tree_.git(source(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", message});
  }

  config::RuntimeConfig settings() const {
    config::RuntimeConfig cfg;
    cfg.api_base_url = svc_.base_url();
    cfg.api_key = "k1";
    cfg.model = "m1";
    cfg.shell = "/bin/bash";
    cfg.safety_mode = config::SafetyMode::Autonomous;
    cfg.interaction_mode = config::InteractionMode::Apply;
    cfg.command_timeout_secs = 20;
    cfg.parallel_agent_limit = 1;
    cfg.auto_merge_safe = false;
    cfg.paths.state_db_path = data_dir() / "state.sqlite";
    cfg.paths.skills_dir = dir_.path() / "skills";
    cfg.paths.repo_profiles_dir = dir_.path() / "profiles";
    cfg.paths.sessions_dir = dir_.path() / "sessions";
    return cfg;
  }

  const session::SessionStore& store() const { return store_; }
  kelvane::testing::StandIn& svc() { return svc_; }
  const kelvane::testing::WalkTree& tree() const { return tree_; }

  /// The prompts of every chat request's last user message, in order.
  std::vector<std::string> user_prompts() const {
    std::vector<std::string> prompts;
    for (const auto& request : svc_.requests_to("POST", "/v1/chat/completions")) {
      const auto [role, content] = last_message(request);
      if (role == "user") prompts.push_back(content);
    }
    return prompts;
  }

 private:
  kelvane::testing::WalkTree tree_;
  kelvane::testing::TempDir dir_;
  session::SessionStore store_;
  kelvane::testing::StandIn svc_;
};

}  // namespace kelvane::agentic::fixture
