#pragma once
// A workspace for running tool calls through the executor as the controller
// does: "ws" inside a temporary directory, beside "outside", which holds a
// canary file that no call may touch.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "config/runtime_config.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_executor.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::testing {

inline constexpr std::string_view kCanaryText = "outside the workspace\n";

class ExecutorWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    top = std::filesystem::canonical(temp.path());
    root = top / "ws";
    outside = top / "outside";
    std::filesystem::create_directories(root);
    write_text(outside / "canary.txt", kCanaryText);
  }

  void TearDown() override { EXPECT_EQ(read_text(outside / "canary.txt"), kCanaryText); }

  tools::ToolRunResult run(std::string_view tool, std::string_view arguments,
                           config::WorkspaceGuard guard = config::WorkspaceGuard::Strict) const {
    config::RuntimeConfig settings;
    settings.workspace_guard = guard;
    return run_with(settings, tool, arguments);
  }

  /// `run` with the executor's settings given whole.
  tools::ToolRunResult run_with(const config::RuntimeConfig& settings, std::string_view tool,
                                std::string_view arguments) const {
    vesk_core::models::ChatToolCall call;
    call.id = "call_1";
    call.function.name = std::string(tool);
    call.function.arguments = std::string(arguments);
    return tools::ToolExecutor(settings).execute(root, call);
  }

  static nlohmann::json details(const tools::ToolRunResult& result) {
    return nlohmann::json::parse(result.content).at("details");
  }

  /// The "error" detail of a failed call ("" when there is none).
  static std::string error_of_call(const tools::ToolRunResult& result) {
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.summary, "tool execution failed");
    return details(result).value("error", "");
  }

  TempDir temp;
  std::filesystem::path top;
  std::filesystem::path root;
  std::filesystem::path outside;
};

}  // namespace kelvane::testing
