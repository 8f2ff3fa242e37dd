/*
 * Exercises running a tool call from its name and argument text to the result the model reads, and
 * the blocking runner underneath. The ToolDispatch tests go through the executor in a temporary
 * workspace and check how unknown names, thrown errors and failed results are reported. The
 * BlockingToolRun tests call the runner directly with hand-made bodies, using promises as gates to
 * hold a body still while the caller times out or is stopped.
 */
#include "tools/tool_executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "error/error.hpp"
#include "error/panic.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "tools/blocking_tool_run.hpp"
#include "tools/executor_workspace.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using kelvane::testing::error_of;

// Upper bound on waits that should end much sooner, so a fault shows up as a failed check and not
// as a hang.
constexpr auto kPatience = 10s;

TEST(FileToolTimeLimit, IsTheCommandTimeOutButAtLeastThirtySeconds) {
  // The limit is the larger of the setting and 30: 29 gives 30, 31 stays 31, and the largest
  // 64-bit value comes back without wrapping.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 30},    {10, 30},
      {29, 30},   {30, 30},
      {31, 31},   {45, 45},
      {120, 120}, {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [setting, limit] : cases) EXPECT_EQ(file_tool_time_limit_secs(setting), limit) << setting;
}

using ToolDispatch = kelvane::testing::ExecutorWorkspace;

TEST_F(ToolDispatch, NamesOutsideTheTableAreUnsupportedAsWritten) {
  // Matching is exact, so a capital letter or a trailing space is enough to miss. recursive_call
  // and suggest_memory are offered to the model as definitions, yet this executor does not run
  // them.
  for (const char* name : {"Read_File", "read_file ", "recursive_call", "suggest_memory", ""}) {
    SCOPED_TRACE(name);
    const auto result = run(name, "{}");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.summary, "unsupported tool");
    const auto content = nlohmann::json::parse(result.content);
    EXPECT_EQ(content["tool"], name);
    EXPECT_EQ(content["details"],
              nlohmann::json({{"error", "unsupported tool '" + std::string(name) + "'"}}));
  }
}

// The model sees the outermost message only: what it sent, not the reader's
// complaint about it.
TEST_F(ToolDispatch, AnErrorOfABodyBecomesAFailedResultWithItsOutermostMessage) {
  // The argument text is cut off in mid-object. The whole content is compared as text, so
  // indentation and the alphabetical key order count too.
  const auto result = run("create_dir", "{\"path\": ");
  EXPECT_EQ(result.content,
            "{\n"
            "  \"details\": {\n"
            "    \"error\": \"parse create_dir arguments: {\\\"path\\\": \"\n"
            "  },\n"
            "  \"ok\": false,\n"
            "  \"summary\": \"tool execution failed\",\n"
            "  \"tool\": \"create_dir\"\n"
            "}");
  EXPECT_EQ(error_of_call(run("delete_file", R"({"path": "/etc/hostname"})")),
            "path '/etc/hostname' escapes the workspace '" + root.string() + "'");
}

// A failure of the system keeps its reason beside the outermost message,
// for the model and for the user's entry; an error the system did not
// cause adds nothing.
TEST_F(ToolDispatch, AFailedSystemCallKeepsItsReason) {
  const struct {
    const char* tool;
    const char* arguments;
    // Left empty, this skips the check of the message, as the rename_file case does.
    std::string error;
    const char* cause;  // nullptr: no "cause"
  } cases[] = {
      {"read_file", R"({"path": "missing.py"})", "read " + (root / "missing.py").string(),
       "No such file or directory"},
      {"rename_file", R"({"from": "gone.txt", "to": "new.txt"})", "", "No such file or directory"},
      {"create_dir", "{\"path\": ", "parse create_dir arguments: {\"path\": ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const ToolRunResult result = run(c.tool, c.arguments);
    ASSERT_FALSE(result.ok) << result.content;
    const nlohmann::json found = details(result);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of_call(result), c.error);
    }
    if (c.cause == nullptr) {
      EXPECT_FALSE(found.contains("cause")) << result.content;
    } else {
      // With no "cause" present, value() yields an empty string, so the search finds nothing and
      // the check fails with the content printed.
      EXPECT_NE(found.value("cause", "").find(c.cause), std::string::npos) << result.content;
    }
  }
}

TEST_F(ToolDispatch, AFailedResultOfABodyPassesUnchanged) {
  const auto result = run("write_file", R"({"path": "x", "content": "a\u0000b"})");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.summary, "content contains nul bytes which would corrupt the file");
  EXPECT_EQ(nlohmann::json::parse(result.content)["tool"], "write_file");
}

TEST_F(ToolDispatch, SeveralCallsRunAtOnceOnOneExecutor) {
  config::RuntimeConfig settings;
  const ToolExecutor executor(settings);
  // Declared after the executor and so destroyed before it: a future from std::async waits for its
  // thread when destroyed, which keeps the captured references valid even on an early exit.
  std::vector<std::future<ToolRunResult>> calls;
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop changes it while earlier threads may still be running.
    calls.push_back(std::async(std::launch::async, [&executor, this, i] {
      vesk_core::models::ChatToolCall call;
      call.function.name = "create_dir";
      call.function.arguments = R"({"path": "d)" + std::to_string(i) + "\"}";
      return executor.execute(root, call);
    }));
  }
  // get() waits for each call, so every directory has been attempted before the loop below looks
  // for it.
  for (auto& call : calls) EXPECT_TRUE(call.get().ok);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(stdfs::is_directory(root / ("d" + std::to_string(i))));
}

// The deadline is what ends the wait; the 30 is only the figure a time-out would report.
ToolRunResult run_body(std::function<ToolRunResult()> body, std::stop_token stop = {}) {
  return run_on_blocking_pool("read_file", std::move(body), task::Deadline::after(kPatience), 30,
                              std::move(stop));
}

TEST(BlockingToolRun, ABodysErrorPassesOnAndAnythingElseItThrowsIsAPanic) {
  // An Error crosses the runner with its chain intact, and full_text() joins it from the outermost
  // message inwards.
  const auto error = error_of([] {
    run_body([]() -> ToolRunResult { throw Error("No such file or directory").context("read /ws/x"); });
  });
  EXPECT_EQ(error.full_text(), "read /ws/x: No such file or directory");

  EXPECT_EQ(std::string(error_of([] {
                          run_body([]() -> ToolRunResult { throw std::out_of_range("vector index 7"); });
                        }).what()),
            "spawn_blocking panicked: vector index 7");
  // A thrown int carries no message, so a fixed text stands in for it.
  EXPECT_EQ(std::string(error_of([] { run_body([]() -> ToolRunResult { throw 42; }); }).what()),
            "spawn_blocking panicked: unknown exception");
  const std::string panicked =
      error_of([] { run_body([]() -> ToolRunResult { panic("lines out of order"); }); }).what();
  // Only the beginning is compared, because more text follows " at ".
  EXPECT_TRUE(panicked.starts_with("spawn_blocking panicked: lines out of order at ")) << panicked;
}

// The call reports the time-out at once; the body is not interrupted and
// what it writes afterwards still lands.
TEST(BlockingToolRun, ATimedOutBodyRunsOnAndStillTakesEffect) {
  kelvane::testing::TempDir temp;
  const auto file = temp.path() / "late.txt";
  std::promise<void> gate;
  // Shared ownership lets the promise outlive the call along with the body, and keeps the lambda
  // copyable, which std::function requires and a bare promise would prevent.
  auto finished = std::make_shared<std::promise<void>>();
  auto finished_seen = finished->get_future();
  // Captures are held by value since the body goes on after the runner has returned. share() is
  // needed because a plain future cannot be copied.
  auto body = [open = gate.get_future().share(), file, finished] {
    (void)open.wait_for(kPatience);
    kelvane::testing::write_text(file, "written after the time-out");
    // Set only after the write, so whoever sees it ready can read the complete file.
    finished->set_value();
    return success_result("write_file", "wrote late.txt", nlohmann::json::object());
  };
  // The wait ends after 20 ms while the result below says 30 seconds: the reported figure is
  // passed in separately and not worked out from the deadline.
  const auto result = run_on_blocking_pool("write_file", body, task::Deadline::after(20ms), 30, {});
  EXPECT_EQ(result.content,
            "{\n"
            "  \"details\": {\n"
            "    \"timeout_secs\": 30\n"
            "  },\n"
            "  \"ok\": false,\n"
            "  \"summary\": \"tool timed out\",\n"
            "  \"tool\": \"write_file\"\n"
            "}");
  // The body is still held at the gate, so the file cannot have been written yet.
  EXPECT_FALSE(stdfs::exists(file));
  gate.set_value();
  // Waiting here also keeps the temporary directory in place until the body has written into it.
  ASSERT_EQ(finished_seen.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(kelvane::testing::read_text(file), "written after the time-out");
}

TEST(BlockingToolRun, AStopEndsTheWait) {
  std::promise<void> gate;
  std::stop_source stop;
  // Requested before the call starts, so the runner meets a stop that has already happened. The
  // body is held at its gate and cannot produce a result first.
  stop.request_stop();
  const auto error = error_of([&] {
    run_body(
        [open = gate.get_future().share()] {
          (void)open.wait_for(kPatience);
          return success_result("read_file", "read x", nlohmann::json::object());
        },
        stop.get_token());
  });
  EXPECT_EQ(std::string(error.what()), "tool call cancelled");
  // The body may still be waiting on its thread, and opening the gate lets it return.
  gate.set_value();
}

}  // namespace
}  // namespace kelvane::tools
