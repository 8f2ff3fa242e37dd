/*
 * Each test runs a real shell command through run_verification_command and checks the
 * VerificationRun that comes back. The fixture supplies a temporary directory as the root and
 * fills in the arguments a test does not vary, so a call to run() shows just what matters to it. A
 * failing command, a failed start, a time-out and a cancellation are all expected as values in
 * that record, not as exceptions. The commands need a POSIX shell, and the check on a killed
 * process reads /proc, so the tests assume Linux.
 */
#include "repo_profile/verification_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "support/login_profiles.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::repo_profile {
namespace {

namespace stdfs = std::filesystem;

// Half of this, 65536 bytes, is what a summary may keep; the cases in
// SummariesAreCutToHalfTheLimit sit on either side of that number.
constexpr std::uint64_t kDefaultLimit = 131072;
// U+2026 in UTF-8. It is added on top of the kept bytes, so a cut summary may be three bytes
// longer than half the limit.
const std::string kEllipsis = "\xE2\x80\xA6";

class VerificationRunnerTest : public ::testing::Test {
 protected:
  const stdfs::path& root() const { return tmp_.path(); }

  VerificationRun run(const std::string& command, std::uint64_t timeout_secs = 30,
                      std::uint64_t max_bytes = kDefaultLimit, std::string working_dir = ".",
                      std::string shell = "/bin/sh") {
    WorkflowCommand c = workflow("t", command, "test", 50, WorkflowCategory::Lint);
    c.working_dir = std::move(working_dir);
    // The 7 is the profile version that PassingCommand expects back in source_profile_version.
    return run_verification_command(root(), shell, c, timeout_secs, max_bytes, 7);
  }

 private:
  testing::TempDir tmp_;
};

TEST_F(VerificationRunnerTest, PassingCommand) {
  const VerificationRun r = run("printf 'hello\\n'");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_summary, "hello\n");
  EXPECT_EQ(r.stderr_summary, "");
  EXPECT_EQ(r.command, "printf 'hello\\n'");
  EXPECT_EQ(r.working_dir, ".");
  EXPECT_EQ(r.category, WorkflowCategory::Lint);
  EXPECT_EQ(r.source_profile_version, 7u);
  EXPECT_LE(time::now_utc() - r.at, std::chrono::minutes(1));
}

TEST_F(VerificationRunnerTest, FailingCommandKeepsItsOutput) {
  const VerificationRun r = run("echo out; echo err >&2; exit 3");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_summary, "out\n");
  EXPECT_EQ(r.stderr_summary, "err\n");
}

TEST_F(VerificationRunnerTest, CommandEndedBySignalHasNoExitCode) {
  // $$ is the shell's own pid, so the process the runner waits for dies by the signal. Killing a
  // child instead would let the shell turn the death into an ordinary exit code, 137.
  const VerificationRun r = run("echo before; kill -9 $$");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.stdout_summary, "before\n");
}

// True while `pid` names a live (not zombie) process.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No readable stat file means the process is gone and already reaped.
  if (!std::getline(stat, text)) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses, so
  // the last ')' is the one to trust. In "42 (sleep) S 1" it is at index 9 and the state letter at
  // 11.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST_F(VerificationRunnerTest, HangingCommandTimesOutAndItsGroupIsKilled) {
  const stdfs::path pid_file = root() / "bg.pid";
  // The pid goes to a file because the output is dropped on a time-out. `wait` keeps the shell
  // itself running past the one-second limit.
  const VerificationRun r = run("echo early; sleep 60 & echo $! > '" + pid_file.string() + "'; wait", 1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.stdout_summary, "") << "output read before the time-out is dropped";
  EXPECT_EQ(r.stderr_summary, "command timed out after 1s");
  EXPECT_GE(r.duration_ms, 1000u);

  std::ifstream in(pid_file);
  pid_t pid = 0;
  // Must stop here on failure: pid would still be 0, which has no /proc entry, and the last check
  // would pass without testing anything.
  ASSERT_TRUE(in >> pid);
  // The group was sent SIGKILL; give the kernel a moment to finish it.
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid)) << "the background sleep outlived the run";
}

TEST_F(VerificationRunnerTest, BackgroundHolderOfTheOutputIsWaitedFor) {
  // The shell exits right after "now", but the subshell has inherited its stdout. Getting "late"
  // shows that the run ends when the output closes, not when the shell exits.
  const VerificationRun r = run("(sleep 1; echo late) & echo now");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_summary, "now\nlate\n");
}

TEST_F(VerificationRunnerTest, StartFailuresAreRecordedNotThrown) {
  struct Case {
    const char* name;
    std::string shell;
    std::string working_dir;
    std::string command;
    const char* stderr_summary;
  };
  // "true" would succeed if it ran, so a failure can come only from the start. The NUL case gives
  // its length, 8, because a string built from the bare literal would end at "echo a".
  const Case cases[] = {
      {"missing shell path", "/nonexistent/shell", ".", "true", "No such file or directory (os error 2)"},
      {"shell not on PATH", "no-such-shell-kelvane", ".", "true", "No such file or directory (os error 2)"},
      {"missing working directory", "/bin/sh", "no/such/dir", "true",
       "No such file or directory (os error 2)"},
      {"NUL in the command", "/bin/sh", ".", std::string("echo a\0b", 8), "nul byte found in provided data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VerificationRun r = run(c.command, 30, kDefaultLimit, c.working_dir, c.shell);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.exit_code, std::nullopt);
    EXPECT_EQ(r.stdout_summary, "");
    EXPECT_EQ(r.stderr_summary, c.stderr_summary);
    EXPECT_EQ(r.working_dir, c.working_dir);
  }
}

TEST_F(VerificationRunnerTest, SecretsDoNotReachTheCommand) {
  VerificationRun r;
  {
    using testing::ScopedEnv;
    ScopedEnv key("KELVANE_API_KEY", "secret-1");
    ScopedEnv old_key("KELVANET_API_KEY", "secret-2");
    ScopedEnv token("KELVANE_DAEMON_TOKEN", "secret-3");
    // The control: it shows that the environment does reach the command, so the missing secrets
    // were taken out by name and not lost with everything else.
    ScopedEnv other("KELVANE_TEST_VISIBLE", "visible");
    r = run("env");
  }
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.stdout_summary.find("secret-"), std::string::npos) << r.stdout_summary;
  EXPECT_NE(r.stdout_summary.find("KELVANE_TEST_VISIBLE=visible\n"), std::string::npos);
}

// A login profile that replaces PATH (as Debian's /etc/profile does) does
// not hide a tool that the caller's PATH finds.
TEST_F(VerificationRunnerTest, AToolOnTheCallersPathIsFoundAfterTheLoginProfile) {
  testing::write_path_replacing_profiles(root() / "home");
  const testing::ScopedEnv home("HOME", (root() / "home").string());
  const testing::ScopedEnv path("PATH",
                                testing::path_with_first(testing::make_fake_tool_dir(root() / "tools")));
  for (const char* shell : {"/bin/bash", "/bin/sh"}) {
    SCOPED_TRACE(shell);
    const VerificationRun r = run(testing::kFakeToolName, 30, kDefaultLimit, ".", shell);
    EXPECT_TRUE(r.success) << r.stderr_summary;
    EXPECT_EQ(r.stdout_summary, std::string(testing::kFakeToolOutput) + "\n");
    EXPECT_EQ(r.command, testing::kFakeToolName);
    EXPECT_FALSE(stdfs::exists(root() / testing::kInjectedFileName));
  }
}

TEST_F(VerificationRunnerTest, WorkingDirectoryIsResolvedAgainstTheRoot) {
  stdfs::create_directories(root() / "sub");
  // Both sides are physical paths, since the temporary directory may be reached through a symbolic
  // link.
  EXPECT_EQ(run("pwd -P").stdout_summary, stdfs::canonical(root()).string() + "\n");
  const VerificationRun r = run("pwd -P", 30, kDefaultLimit, "sub");
  EXPECT_EQ(r.stdout_summary, stdfs::canonical(root() / "sub").string() + "\n");
  EXPECT_EQ(r.working_dir, "sub");
}

TEST_F(VerificationRunnerTest, SummariesAreCutToHalfTheLimit) {
  struct Case {
    const char* name;
    std::string command;
    std::uint64_t limit;
    std::string expected;
  };
  // Half of 131072 is 65536: 70000 bytes are cut, exactly 65536 are not. With 65535 letters and a
  // two-byte character the total is 65537, and a cut at 65536 would split the character, so all of
  // it goes. Limit 1 halves to 0 and leaves the ellipsis alone.
  const Case cases[] = {
      {"70000 bytes", "head -c 70000 /dev/zero | tr '\\0' a", kDefaultLimit,
       std::string(65536, 'a') + kEllipsis},
      {"exactly half", "head -c 65536 /dev/zero | tr '\\0' a", kDefaultLimit, std::string(65536, 'a')},
      {"straddling character left out", "head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251'",
       kDefaultLimit, std::string(65535, 'a') + kEllipsis},
      {"limit 1", "echo x", 1, kEllipsis},
      {"limit 0, empty output", "true", 0, ""},
      {"invalid UTF-8 replaced", "printf 'a\\377\\200b'", kDefaultLimit,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"far more than is kept", "head -c 5000000 /dev/zero | tr '\\0' b", 100,
       std::string(50, 'b') + kEllipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VerificationRun r = run(c.command, 30, c.limit);
    // For the 5000000-byte case this also needs the runner to go on reading past what it keeps;
    // otherwise the full pipe would block the command until the time-out.
    EXPECT_TRUE(r.success) << r.stderr_summary;
    EXPECT_EQ(r.stdout_summary, c.expected);
  }
}

TEST_F(VerificationRunnerTest, TimeOutTooLargeForTheClockMeansNone) {
  // Added to the current time, this many seconds would overflow; a wrapped deadline would lie in
  // the past and end the run at once.
  const VerificationRun r = run("echo ok", std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_summary, "ok\n");
}

TEST_F(VerificationRunnerTest, CancelledRunIsMarked) {
  std::stop_source stop;
  // Requested before the run starts, so the result does not depend on timing.
  stop.request_stop();
  const WorkflowCommand c = workflow("t", "sleep 30", "test", 50, WorkflowCategory::Test);
  const VerificationRun r =
      run_verification_command(root(), "/bin/sh", c, 30, kDefaultLimit, std::nullopt, stop.get_token());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.stderr_summary, "command cancelled");
  EXPECT_EQ(r.source_profile_version, std::nullopt);
}

}  // namespace
}  // namespace kelvane::repo_profile
