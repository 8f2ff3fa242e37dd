/*
 * Exercises the verify-and-repair loop with scripted attempts, then the real command runner on
 * small Makefiles. The loop tests pass in two callbacks, one yielding an attempt's runs and one
 * taking the repair prompt, so "/nonexistent" can serve as the workspace. The runner tests share a
 * fixture with a temporary workspace, short limits and its own HOME, and check which commands run,
 * how output is cut, and what timeouts and stops do.
 */
#include "agentic/verification/verification.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "support/errors.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {
namespace {

using VRun = repo_profile::VerificationRun;

VRun verification_result(const std::string& command, bool success, const std::string& first_line = "") {
  VRun run;
  run.command = command;
  run.working_dir = ".";
  run.success = success;
  run.stdout_summary = first_line;
  run.at = time::now_utc();
  return run;
}

// One attempt's commands as letters: "p" passes, any other letter fails
// with that letter as its output, so equal letters repeat a fingerprint.
std::vector<VRun> attempt_of(const std::string& letters) {
  std::vector<VRun> runs;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const char c = letters[i];
    // The position goes into the command name, so a repeat needs the same letter in the same
    // place: the first failure of "ab" and of "ac" is cmd0 with output "a" both times.
    runs.push_back(
        verification_result("cmd" + std::to_string(i), c == 'p', c == 'p' ? "" : std::string(1, c)));
  }
  return runs;
}

TEST(VerifyAndRepair, StopsOnPassNothingToRunARepeatedFailureOrTheThirteenthAttempt) {
  struct Case {
    const char* name;
    std::vector<std::string> attempts;  // what each attempt gives, in order
    std::size_t runs;
    std::size_t packets;
    std::size_t repairs;
  };
  std::vector<std::string> thirteen_distinct;
  // Twenty entries, 'A' to 'T', none of them the passing 'p'; a loop that ran past thirteen would
  // still find input and show up as a wrong count.
  for (int i = 0; i < 20; ++i) thirteen_distinct.push_back(std::string(1, static_cast<char>('A' + i)));
  // In "failures A, B, A" the third attempt repeats the first fingerprint, not the one just before
  // it, and the loop still stops, so the "p" is never asked for. The last failure gets a packet
  // but no repair, hence 13 packets and 12 repairs for the distinct failures.
  const std::vector<Case> cases = {
      {"no commands", {""}, 0, 0, 0},
      {"passes at once", {"pp"}, 2, 0, 0},
      {"repaired at the first attempt", {"pa", "pp"}, 4, 1, 1},
      {"same failure twice", {"a", "a"}, 2, 2, 1},
      {"failures A, B, A", {"a", "b", "a", "p"}, 3, 3, 2},
      {"thirteen distinct failures", thirteen_distinct, 13, 13, 12},
      {"only the first failed command counts", {"ab", "ac", "p"}, 4, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    std::vector<std::string> prompts;
    // at() throws when the loop asks for more attempts than a case lists, so an extra turn cannot
    // pass unnoticed.
    const VerificationOutcome outcome = verify_and_repair(
        "/nonexistent", [&] { return attempt_of(c.attempts.at(next++)); },
        [&](const std::string& prompt) { prompts.push_back(prompt); });
    EXPECT_EQ(outcome.runs.size(), c.runs);
    EXPECT_EQ(outcome.debug_packets.size(), c.packets);
    EXPECT_EQ(prompts.size(), c.repairs);
  }
}

TEST(VerifyAndRepair, TheRepairPromptNamesTheFirstFailureAndItsFingerprint) {
  std::vector<std::string> prompts;
  int attempt = 0;
  const VerificationOutcome outcome = verify_and_repair(
      "/nonexistent",
      [&] {
        if (attempt++ > 0) return std::vector<VRun>{verification_result("make test", true)};
        VRun run = verification_result("make test", false, "FAILED t1");
        run.stderr_summary = "trace";
        return std::vector<VRun>{verification_result("make lint", true), run};
      },
      [&](const std::string& prompt) { prompts.push_back(prompt); });
  ASSERT_EQ(prompts.size(), 1u);
  ASSERT_EQ(outcome.debug_packets.size(), 1u);
  EXPECT_EQ(prompts[0],
            "Verification failed. Repair the workspace, then stop. Command: make test\nFingerprint: " +
                outcome.debug_packets[0].fingerprint + "\nstdout:\nFAILED t1\nstderr:\ntrace");
  // The failed run stays listed before the passing one.
  ASSERT_EQ(outcome.runs.size(), 3u);
  EXPECT_FALSE(outcome.runs[1].success);
  EXPECT_TRUE(outcome.runs[2].success);
}

// The repair callback's error comes out of verify_and_repair unchanged instead of counting as
// another failed attempt.
TEST(VerifyAndRepair, AFailedRepairTurnEndsTheLoopWithItsError) {
  const Error e = kelvane::testing::error_of([] {
    verify_and_repair(
        "/nonexistent", [] { return attempt_of("a"); },
        [](const std::string&) { throw Error("chat completion request failed"); });
  });
  EXPECT_EQ(e.full_text(), "chat completion request failed");
}

class RunVerificationTest : public ::testing::Test {
 protected:
  config::RuntimeConfig settings() const {
    config::RuntimeConfig cfg;
    cfg.shell = "/bin/bash";
    cfg.command_timeout_secs = 2;
    cfg.max_tool_output_bytes = 64;
    cfg.paths.repo_profiles_dir = dir_.path() / "profiles";
    return cfg;
  }
  std::filesystem::path workspace() const {
    // Repeated calls are harmless, and makefile() relies on this step because an ofstream does not
    // create missing directories.
    std::filesystem::create_directories(dir_.path() / "ws");
    return dir_.path() / "ws";
  }
  void makefile(const std::string& text) const { std::ofstream(workspace() / "Makefile") << text; }

  // Must stay declared before home_, whose initializer reads its path.
  kelvane::testing::TempDir dir_;
  // The login shell reads no profile of the machine's user.
  kelvane::testing::ScopedEnv home_{"HOME", dir_.path().string()};
};

TEST_F(RunVerificationTest, ARepositoryWithoutCommandsGivesNoRun) {
  EXPECT_TRUE(run_verification(settings(), workspace()).empty());
}

TEST_F(RunVerificationTest, RunsTheProfilesTestCommandsAndCutsTheirOutput) {
  // The printf writes 200 digits, well past the limit, and the leading @ keeps make from echoing
  // the recipe into stdout. The build target adds no run.
  makefile("test:\n\t@printf '%0200d' 0; echo oops >&2; exit 3\nbuild:\n\t@true\n");
  const std::vector<VRun> runs = run_verification(settings(), workspace());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command, "make test");
  EXPECT_FALSE(runs[0].success);
  EXPECT_NE(runs[0].stderr_summary.find("oops"), std::string::npos) << runs[0].stderr_summary;
  // Half the tool-output limit, plus the three bytes of the ellipsis.
  EXPECT_EQ(runs[0].stdout_summary.size(), 32u + 3u);
  EXPECT_TRUE(runs[0].source_profile_version.has_value());
}

TEST_F(RunVerificationTest, ACommandThatNeverEndsOrABackgroundChildHoldingTheOutputOpenStillTimesOut) {
  // In the first recipe the shell exits at once, but the background sleep inherits its stdout and
  // holds it open, so waiting for the end of output alone would last 60 seconds. In the second the
  // command itself outlives the two-second limit.
  for (const char* recipe : {"@sleep 60 & echo started", "@echo started; sleep 60"}) {
    SCOPED_TRACE(recipe);
    makefile(std::string("test:\n\t") + recipe + "\n");
    const std::vector<VRun> runs = run_verification(settings(), workspace());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].success);
    EXPECT_EQ(runs[0].stderr_summary, "command timed out after 2s");
  }
}

TEST_F(RunVerificationTest, AStopKillsTheRunningCommandAndSkipsTheRest) {
  makefile("test:\n\t@sleep 60\ncheck:\n\t@true\n");
  std::stop_source stop;
  // The stop is requested before the call, so the result holds neither a timed-out entry for test
  // nor a run of check.
  stop.request_stop();
  EXPECT_TRUE(run_verification(settings(), workspace(), stop.get_token()).empty());
}

}  // namespace
}  // namespace kelvane::agentic
