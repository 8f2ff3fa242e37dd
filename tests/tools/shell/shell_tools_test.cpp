/*
 * Runs the bash and git tools for real in a temporary workspace and checks the results they
 * return, the text they stream and the processes they leave behind. The fixture holds the config,
 * the root and the list of chunks that calls share: a test adjusts these, then calls run, which
 * wraps the command in JSON and passes it to bash, whose handler records each piece of output.
 * streamed joins the recorded pieces, and details takes the inner object out of a result. The git
 * tests build on the same fixture and add a repository with one commit.
 */
#include "tools/shell/shell_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/runtime_config.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/login_profiles.hpp"
#include "support/sanitizers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "text/unicode.hpp"
#include "tools/shell/command_guards.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;
using testing::error_of;

using kelvane::testing::read_text;

/// True once the process `pid` is gone or only waits to be reaped.
bool process_ended(const std::string& pid) {
  const std::string stat = read_text("/proc/" + pid + "/stat");
  // No text means that there was no process entry to read, which counts as ended.
  if (stat.empty()) return true;
  // The line reads like "12 (sh) Z 1 ...". The name in parentheses may itself hold spaces and a
  // ')', so the last ')' is the one that ends it; the state letter stands two characters further
  // on.
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

/// Waits (a few seconds at most) for a killed process to go away.
bool ends_soon(const std::string& pid) {
  // 300 tries, 10 ms apart, make about three seconds. The processes asked about are children of
  // the shell and not of the test, so the test cannot wait for them and has to poll.
  for (int i = 0; i < 300; ++i) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One call of the output handler. The stream's name is kept with the text so that each stream can
// be put together again after the run.
struct Chunk {
  std::string stream;
  std::string text;
};

// A workspace in a temporary directory, with a canary file beside it that
// no refused command may touch. HOME is moved into the temporary directory
// too: should a guard ever let `rm -rf ~` through, it deletes nothing real.
class ShellTools : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp.path() / "ws";
    stdfs::create_directories(root / "src");
    stdfs::create_directories(temp.path() / "home");
    canary = temp.path() / "canary.txt";
    std::ofstream(canary) << "canary";
    // Set explicitly, so that the tests do not depend on which shell the configuration would
    // otherwise name.
    config.shell = "/bin/sh";
    // Plenty for the short commands here; tests about the limit or about large output set their
    // own value before they run anything.
    config.command_timeout_secs = 30;
  }

  // Takes the arguments as raw text, so that a test can also pass text that does not parse.
  ToolRunResult bash(std::string_view command_json, std::stop_token stop = {}) {
    return tools::bash(
        config, root, command_json,
        [this](std::string s, std::string t) {
          // Pieces pile up over all runs of a test. One that looks at streamed output after
          // several runs has to clear the list in between.
          chunks.push_back({std::move(s), std::move(t)});
          // Calling an empty std::function throws, and most tests set no hook.
          if (on_chunk) on_chunk(chunks.back());
        },
        stop);
  }
  // dump() escapes quotes, backslashes and newlines, so a command can be written as the shell
  // should see it. It throws on text that is not UTF-8, which is why invalid bytes come from a
  // file or from printf and tr escapes.
  ToolRunResult run(std::string_view command) { return bash(nlohmann::json{{"command", command}}.dump()); }
  Error run_error(std::string_view command) {
    return error_of([&] { run(command); });
  }
  /// The text the handler received for `stream`, in order.
  std::string streamed(std::string_view stream) const {
    std::string out;
    for (const auto& c : chunks) {
      if (c.stream == stream) out += c.text;
    }
    return out;
  }
  // Beside the workspace, not in it: the command writes a process id there and the test reads it
  // back after the run.
  std::string pid_file(std::string_view name) const { return (temp.path() / name).string(); }

  testing::TempDir temp;
  // Its initializer uses temp. Members are built in the order of declaration and destroyed in
  // reverse, so temp has to stay above it.
  testing::ScopedEnv home{"HOME", (temp.path() / "home").string()};
  stdfs::path root;
  stdfs::path canary;
  config::RuntimeConfig config;
  std::vector<Chunk> chunks;
  // For a test that must act while the command is still running, such as asking for a stop.
  std::function<void(const Chunk&)> on_chunk;
};

// at() throws if the key is missing, so a result without details fails right here and not in a
// later comparison.
nlohmann::json details(const ToolRunResult& r) { return nlohmann::json::parse(r.content).at("details"); }

// nlohmann's default object keeps its keys sorted, so the list comes out in alphabetical order
// whatever order the tool filled them in.
std::vector<std::string> keys(const nlohmann::json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// In alphabetical order, to match keys(). Success, failure and time-out are all held to this same
// set, so a reader of the result can count on every field being there once a command was started.
// A refused command has a different, shorter set.
const std::vector<std::string> kBashKeys = {"command",
                                            "duration_ms",
                                            "exit_code",
                                            "risk",
                                            "stderr",
                                            "stderr_lossy_utf8",
                                            "stderr_original_bytes",
                                            "stderr_truncated",
                                            "stdout",
                                            "stdout_lossy_utf8",
                                            "stdout_original_bytes",
                                            "stdout_truncated",
                                            "timed_out"};

TEST_F(ShellTools, ExitCodeDecidesSuccessAndTheDetailsAreComplete) {
  const ToolRunResult hi = run("echo hi");
  EXPECT_TRUE(hi.ok);
  // The duration differs from run to run, so the summary is checked on either side of it.
  EXPECT_TRUE(hi.summary.starts_with("shell command completed (exit 0 in ")) << hi.summary;
  EXPECT_TRUE(hi.summary.ends_with(" ms)")) << hi.summary;
  const nlohmann::json d = details(hi);
  EXPECT_EQ(keys(d), kBashKeys);
  EXPECT_EQ(d["stdout"], "hi\n");
  EXPECT_EQ(d["stderr"], "");
  EXPECT_EQ(d["exit_code"], 0);
  EXPECT_EQ(d["risk"], "workspace_mutating");
  EXPECT_EQ(d["timed_out"], false);
  EXPECT_EQ(d["stdout_original_bytes"], 3);
  EXPECT_EQ(nlohmann::json::parse(hi.content)["tool"], "bash");

  const ToolRunResult three = run("echo oops >&2; exit 3");
  EXPECT_FALSE(three.ok);
  EXPECT_TRUE(three.summary.starts_with("shell command completed (exit 3 in ")) << three.summary;
  EXPECT_EQ(keys(details(three)), kBashKeys);
  EXPECT_EQ(details(three)["exit_code"], 3);
  EXPECT_EQ(details(three)["stderr"], "oops\n");

  // $$ is the shell's own process id. Ended by a signal, the shell has no exit code: the field is
  // null and the summary says "terminated".
  const ToolRunResult killed = run("kill -9 $$");
  EXPECT_FALSE(killed.ok);
  EXPECT_TRUE(killed.summary.starts_with("shell command completed (terminated in ")) << killed.summary;
  EXPECT_TRUE(details(killed)["exit_code"].is_null());
}

TEST_F(ShellTools, DescriptionLabelsTheSummaryEvenWhenEmpty) {
  EXPECT_TRUE(bash(R"({"command": "true", "description": "Run nothing"})")
                  .summary.starts_with("Run nothing (exit 0"));
  // An empty description is still a description. It takes the place of the default label, which
  // leaves a summary that begins with a space.
  EXPECT_TRUE(bash(R"({"command": "true", "description": ""})").summary.starts_with(" (exit 0 in "));
  EXPECT_EQ(details(run("ls"))["risk"], "read_only");
}

TEST_F(ShellTools, ArgumentsThatDoNotParseRunNothing) {
  const std::string marker = (temp.path() / "ran").string();
  EXPECT_EQ(error_of([&] { bash("touch " + marker); }).what(), "parse bash arguments: touch " + marker);
  // Valid JSON without a command fails with the same message as text that is no JSON at all; both
  // quote the arguments in full.
  EXPECT_EQ(error_of([&] { bash(R"({"description": "x"})"); }).what(),
            std::string(R"(parse bash arguments: {"description": "x"})"));
  // Had the bare text of the first call been run as a command, touch would have left this file.
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(ShellTools, AShellThatCannotStartIsAnErrorNamingTheCall) {
  config.shell = (temp.path() / "no-such-shell").string();
  const Error e = run_error("echo \"a\"");
  // The chain runs from the outer call to its cause. Its length is asserted first because the next
  // checks index into it.
  ASSERT_GE(e.chain().size(), 2u);
  EXPECT_EQ(e.chain()[0], "run shell command 'echo \"a\"'");
  // The whole command is one argument after "-lc". The "l" asks for a login shell, which reads the
  // profiles that the PATH test below replaces.
  EXPECT_EQ(e.chain()[1],
            "spawn '" + config.shell + R"(' with args ["-lc", "echo \"a\""] in )" + root.string());
}

// The login profile replaces PATH (as Debian's /etc/profile does): a tool
// that only the caller's PATH finds is found all the same, before the
// profile's directories, whatever characters the caller's PATH holds.
TEST_F(ShellTools, AToolOnTheCallersPathIsFoundAfterTheLoginProfile) {
  // The fixture has pointed HOME at this directory, and that is where a login shell looks for the
  // user's profile.
  testing::write_path_replacing_profiles(temp.path() / "home");
  const testing::ScopedEnv path("PATH", testing::path_with_first(testing::make_fake_tool_dir(temp.path())));
  for (const char* shell : {"/bin/bash", "/bin/sh"}) {
    SCOPED_TRACE(shell);
    config.shell = shell;
    const ToolRunResult r = run(testing::kFakeToolName);
    EXPECT_TRUE(r.ok) << r.content;
    EXPECT_EQ(details(r)["stdout"], std::string(testing::kFakeToolOutput) + "\n");
    // The result names the command as the caller gave it, with no trace of what was done to get
    // PATH right.
    EXPECT_EQ(details(r)["command"], testing::kFakeToolName);
    // PATH is data: no part of it may be run as shell code and leave this file in the workspace.
    EXPECT_FALSE(stdfs::exists(root / testing::kInjectedFileName));
  }
}

TEST_F(ShellTools, TimeLimitIsAtLeastOneSecondAndDropsTheOutput) {
  // Zero is raised to one second, as the message below shows, and the sleep outlasts it.
  config.command_timeout_secs = 0;
  const ToolRunResult r = run("echo early; sleep 5");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.summary, "shell command completed (timed out)");
  const nlohmann::json d = details(r);
  EXPECT_EQ(keys(d), kBashKeys);
  EXPECT_EQ(d["stdout"], "");
  EXPECT_EQ(d["stderr"], "command timed out after 1 seconds");
  EXPECT_TRUE(d["exit_code"].is_null());
  EXPECT_EQ(d["timed_out"], true);
  // The count goes with the dropped output: it is 0 although the six bytes of "early\n" had been
  // streamed.
  EXPECT_EQ(d["stdout_original_bytes"], 0);
  // What was streamed before the limit stays streamed.
  EXPECT_EQ(streamed("stdout"), "early\n");
}

// A background process that keeps the output pipes open holds the run until
// the limit; then it dies with the shell's whole process group.
TEST_F(ShellTools, BackgroundChildrenHoldingThePipesAreKilledAtTheLimit) {
  config.command_timeout_secs = 1;
  const std::string pids = pid_file("bg.pid");
  // The inner shell writes its own process id and then turns into sleep through exec, so the file
  // names the very process that holds the pipes. The outer shell is done right after its echo.
  const ToolRunResult r = run("sh -c 'echo $$ > " + pids + "; exec sleep 60' & echo started");
  EXPECT_EQ(details(r)["timed_out"], true);
  const std::string pid(text::trim(read_text(pids)));
  // With an empty id the path would become "/proc//stat", the figures of the whole system, and the
  // last check would say nothing about the child.
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(ends_soon(pid));
}

TEST_F(ShellTools, StandardInputIsAtItsEnd) {
  // cat finds nothing and ends, and read answers 1 at the end of input. An input inherited from
  // the test's terminal could block both until the time limit.
  const ToolRunResult r = run("cat; read line; echo \"read:$?\"");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(details(r)["stdout"], "read:1\n");
}

TEST_F(ShellTools, SecretsAreNotInTheChildsEnvironment) {
  testing::ScopedEnv key("KELVANE_API_KEY", "sk-one");
  testing::ScopedEnv old_key("KELVANET_API_KEY", "sk-two");
  testing::ScopedEnv token("KELVANE_DAEMON_TOKEN", "tok-three");
  testing::ScopedEnv plain("KELVANE_TEST_PLAIN", "visible");
  const std::string out = details(run("env"))["stdout"];
  // Shows that ordinary variables get through. Without this check, an empty environment would
  // satisfy the loop below.
  EXPECT_NE(out.find("KELVANE_TEST_PLAIN=visible"), std::string::npos);
  // Names are looked for as well as values: a variable passed on with its value blanked would
  // still fail.
  for (const char* secret : {"sk-one", "sk-two", "tok-three", "KELVANE_API_KEY", "KELVANE_DAEMON_TOKEN"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ShellTools, CancellationKillsTheGroupAndEndsTheCall) {
  std::stop_source stop;
  const std::string pids = pid_file("cancel.pid");
  // The stop is requested from inside the handler once "ready" arrives. By then the process id is
  // on disk, since the command writes it before it prints.
  on_chunk = [&](const Chunk& c) {
    if (c.text.find("ready") != std::string::npos) stop.request_stop();
  };
  // A cancelled call throws, unlike one that runs into the time limit, which returns a result. The
  // outer message names the command, and the root cause says why it ended.
  const Error e = error_of([&] {
    // $! is the id of the background sleep. The final wait keeps the shell alive, so that there is
    // still a run to cancel.
    bash(nlohmann::json{{"command", "sleep 60 & echo $! > " + pids + "; echo ready; wait"}}.dump(),
         stop.get_token());
  });
  EXPECT_EQ(e.what(), "run shell command 'sleep 60 & echo $! > " + pids + "; echo ready; wait'");
  EXPECT_EQ(e.root_cause(), "command cancelled");
  EXPECT_TRUE(ends_soon(std::string(text::trim(read_text(pids)))));
}

TEST_F(ShellTools, EachStreamHasTheWholeLimitToItself) {
  config.max_tool_output_bytes = 10;
  // Ten bytes on each stream fit a limit of ten: the limit is inclusive, and the two streams do
  // not share it, or twenty bytes would be too many.
  const nlohmann::json exact = details(run("printf 0123456789; printf abcdefghij >&2"));
  EXPECT_EQ(exact["stdout"], "0123456789");
  EXPECT_EQ(exact["stdout_truncated"], false);
  EXPECT_EQ(exact["stderr"], "abcdefghij");
  EXPECT_EQ(exact["stderr_truncated"], false);

  const nlohmann::json over = details(run("printf 01234567890; printf abc >&2"));
  // Ten of the eleven bytes are kept and the marker is added on top of them, so a cut text is
  // longer than the limit. The byte count still tells the full eleven.
  EXPECT_EQ(over["stdout"], "0123456789\n\xE2\x80\xA6[truncated]");
  EXPECT_EQ(over["stdout_truncated"], true);
  EXPECT_EQ(over["stdout_original_bytes"], 11);
  EXPECT_EQ(over["stderr"], "abc");
  EXPECT_EQ(over["stderr_truncated"], false);

  // The cut never splits a character: "é" would end at byte 11.
  const nlohmann::json multibyte = details(run("printf '012345678\xC3\xA9'"));
  // The "é" takes bytes 10 and 11. Keeping ten would leave half of it, so the cut moves back to
  // nine.
  EXPECT_EQ(multibyte["stdout"], "012345678\n\xE2\x80\xA6[truncated]");
  EXPECT_EQ(multibyte["stdout_original_bytes"], 11);
}

TEST_F(ShellTools, InvalidUtf8IsReplacedAndFlagged) {
  // Two literals, because "\xFFb" in one would be read as a single, longer hex escape: b is a hex
  // digit.
  std::ofstream(root / "bad.bin", std::ios::binary) << "a\xFF"
                                                       "b";
  const nlohmann::json d = details(run("cat bad.bin; cat bad.bin >&2"));
  EXPECT_EQ(d["stdout"],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(d["stdout_lossy_utf8"], true);
  EXPECT_EQ(d["stderr_lossy_utf8"], true);
  EXPECT_EQ(details(run("echo fine"))["stdout_lossy_utf8"], false);
}

// Pipes are read 8192 bytes at a time, which is no multiple of three: a
// text of three-byte characters is cut inside characters, and those
// characters must arrive whole, neither replaced nor flagged.
TEST_F(ShellTools, CharactersSplitBetweenReadsArriveWhole) {
  std::string euros;
  // 90000 bytes in all. As 8192 is 3 * 2730 + 2, the first full read ends two bytes into a
  // character. The text must also fit the default output limit, or the comparison of whole texts
  // below would fail.
  for (int i = 0; i < 30000; ++i) euros += "\xE2\x82\xAC";
  std::ofstream(root / "euros.txt", std::ios::binary) << euros;
  const nlohmann::json d = details(run("cat euros.txt"));
  EXPECT_EQ(d["stdout_lossy_utf8"], false);
  EXPECT_EQ(d["stdout"], euros);
  EXPECT_EQ(streamed("stdout"), euros);
  // Each piece must be valid by itself. The joined text alone would hide a character handed over
  // in two halves.
  for (const auto& c : chunks) EXPECT_TRUE(text::is_valid_utf8(c.text));
}

TEST_F(ShellTools, OutputHandlerGetsEveryPieceInOrderPerStream) {
  // Order is checked within each stream only; two separate pipes do not tell whether "two" came
  // before "three".
  const ToolRunResult r = run("echo one; echo two >&2; echo three");
  EXPECT_EQ(streamed("stdout"), "one\nthree\n");
  EXPECT_EQ(streamed("stderr"), "two\n");
  EXPECT_EQ(details(r)["stdout"], "one\nthree\n");
}

// Memory stays bounded by the output limit however much a command prints:
// the result and the handler each get the limit's worth and no more, on
// each stream, whatever the output is made of.
TEST_F(ShellTools, GigabytesOfOutputKeepOnlyTheLimit) {
  config.command_timeout_secs = 300;
  constexpr std::uint64_t kBytes = 1ull << 30;
  std::uint64_t streamed_bytes = 0;
  // ru_maxrss is the highest value the process has reached so far and never falls, so only its
  // rise across the call says something about the call.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // Goes past the fixture's own bash, whose handler would store each chunk and add to the memory
  // being measured. This one only counts.
  const ToolRunResult r = tools::bash(
      config, root, nlohmann::json{{"command", "head -c " + std::to_string(kBytes) + " /dev/zero"}}.dump(),
      [&](std::string, std::string chunk) { streamed_bytes += chunk.size(); }, {});
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const nlohmann::json d = details(r);
  EXPECT_TRUE(r.ok);
  // Zero bytes are valid one-byte characters, so the limit can be filled exactly, with nothing
  // held back at a character boundary.
  EXPECT_EQ(streamed_bytes, config.max_tool_output_bytes);
  EXPECT_EQ(d["stdout_original_bytes"], kBytes);
  EXPECT_EQ(d["stdout_truncated"], true);
  // The marker is 15 bytes: a newline, three for the ellipsis and eleven for "[truncated]".
  EXPECT_EQ(d["stdout"].get<std::string>().size(), config.max_tool_output_bytes + 15);
  // ru_maxrss is in kilobytes: allow 64 MB of growth for a 1 GB stream.
  // AddressSanitizer keeps freed memory in quarantine, so the figure means
  // nothing there.
#ifndef KELVANE_UNDER_ASAN
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
#endif
}

// What the handler is given stops at the limit on each stream, cut at a
// character boundary, for one long line, many lines, binary bytes (each
// replaced, three bytes apiece) and standard error alike.
TEST_F(ShellTools, TheHandlerGetsTheLimitsWorthOfEachStream) {
  config.max_tool_output_bytes = 1000;
  struct Case {
    const char* name;
    std::string command;
    const char* stream;
  };
  const Case cases[] = {
      {"one line", "head -c 300000 /dev/zero | tr '\\0' a", "stdout"},
      {"many lines", "yes line | head -n 60000", "stdout"},
      {"binary", "head -c 300000 /dev/zero | tr '\\0' '\\377'", "stdout"},
      {"standard error", "yes oops | head -n 60000 >&2", "stderr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chunks.clear();
    const nlohmann::json d = details(run(c.command));
    const std::string shown = streamed(c.stream);
    EXPECT_LE(shown.size(), 1000u);
    // A character of up to three bytes that does not fit may leave two bytes unused. The replaced
    // binary bytes stop at 333 * 3 = 999, while plain letters can fill all 1000.
    EXPECT_GE(shown.size(), 998u);
    EXPECT_TRUE(text::is_valid_utf8(shown));
    const std::string kept = d[std::string(c.stream)].get<std::string>();
    // A prefix and not an equal text, because the result has the truncation marker after the cut
    // and the handler gets none.
    EXPECT_TRUE(kept.starts_with(shown)) << kept.substr(0, 40);
    EXPECT_EQ(d[std::string(c.stream) + "_truncated"], true);
    // The full output is counted, not the part shown: "line\n" and "oops\n" are five bytes each,
    // so 60000 of them make exactly 300000.
    EXPECT_GE(d[std::string(c.stream) + "_original_bytes"].get<std::uint64_t>(), 300000u);
  }
  // A stream that fits is given whole.
  chunks.clear();
  run("printf 0123456789");
  EXPECT_EQ(streamed("stdout"), "0123456789");
}

// Past the limit the text is only counted, yet the result still says how
// long it was and whether anything in it was replaced, however late.
TEST_F(ShellTools, OutputPastTheLimitIsCountedAndFlagged) {
  config.max_tool_output_bytes = 1000;
  const nlohmann::json late =
      details(run("head -c 200000 /dev/zero | tr '\\0' a; printf '\\377'; printf '\\342\\202\\254'"));
  // 200000 letters, then one invalid byte that counts as its three-byte replacement, then the
  // three bytes of a euro sign, which is valid: 200006. Both come long after the limit of 1000.
  EXPECT_EQ(late["stdout_original_bytes"], 200000 + 3 + 3);
  EXPECT_EQ(late["stdout_lossy_utf8"], true);
  EXPECT_EQ(late["stdout_truncated"], true);
  const nlohmann::json binary = details(run("head -c 300000 /dev/zero | tr '\\0' '\\377' >&2"));
  // The count is taken after replacement, so 300000 invalid bytes are reported as 900000.
  EXPECT_EQ(binary["stderr_original_bytes"], 3 * 300000);
  EXPECT_EQ(binary["stderr_lossy_utf8"], true);
  const nlohmann::json clean = details(run("yes line | head -n 60000"));
  EXPECT_EQ(clean["stdout_original_bytes"], 5 * 60000);
  // Being cut does not count as being altered: this output goes far past the limit, yet the flag
  // stays off.
  EXPECT_EQ(clean["stdout_lossy_utf8"], false);
}

TEST_F(ShellTools, BlockedCommandsNeverRunWhateverTheGuard) {
  for (auto guard : {config::WorkspaceGuard::Strict, config::WorkspaceGuard::Off}) {
    config.workspace_guard = guard;
    const ToolRunResult r = run("rm -fr " + canary.string());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.summary, "blocked destructive command");
    // Nothing was run, so there is no exit code and no output, just the command, the reason and
    // the class.
    EXPECT_EQ(details(r), (nlohmann::json{{"command", "rm -fr " + canary.string()},
                                          {"reason", "recursive root deletion is blocked"},
                                          {"risk", "blocked"}}));
  }
  EXPECT_TRUE(stdfs::exists(canary));
}

TEST_F(ShellTools, TheWorkspaceGuardRefusesEscapesOnlyWhenStrict) {
  const std::string outside = temp.path().string();
  // The fixture does not set the guard, so this call relies on Strict being the default.
  const ToolRunResult refused = run("cd " + outside + " && pwd");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.summary, "blocked workspace escape");
  EXPECT_EQ(
      details(refused),
      (nlohmann::json{{"command", "cd " + outside + " && pwd"},
                      {"reason", "shell command changes directory outside the workspace: " + outside}}));

  config.workspace_guard = config::WorkspaceGuard::Off;
  const ToolRunResult ran = run("cd " + outside + " && pwd");
  EXPECT_TRUE(ran.ok);
  EXPECT_EQ(details(ran)["stdout"], outside + "\n");
}

TEST_F(ShellTools, AWorkspaceThatCannotBeResolvedFailsTheStrictCheck) {
  // Changed after SetUp has made the real root, so nothing exists at this path. The error is the
  // guard's own, without the "run shell command" message around it.
  root = temp.path() / "missing";
  EXPECT_EQ(run_error("ls").what(), "canonicalize " + root.string());
}

// Every refused form, run for real: the canary outside the workspace must
// survive them all.
TEST_F(ShellTools, RefusedCommandsLeaveTheCanaryAlone) {
  const std::string c = canary.string();
  const std::string top = temp.path().string();
  // Some rows are refused for their form and others for where they change to. "cd .. && rm
  // canary.txt" has no refused form and rests on the escape check alone, so these runs need the
  // strict guard and an existing root.
  const std::string commands[] = {
      "rm -rf " + c,
      "rm -fr " + top,
      "rm -r -f " + c,
      "rm --recursive --force " + c,
      "rm -rf ~ " + c,
      "/bin/rm -Rf " + c,
      "r\\m -fr " + c,
      "s''udo rm " + c,
      "su\\do rm " + c,
      "dd of=" + c + " if=/dev/zero count=1",
      "dd if=/dev/zero of=" + c + " count=1",
      "cd .. && rm canary.txt",
      "cd " + top + " && rm canary.txt",
      "cd src/../.. && rm -f canary.txt",
      "ls; cd / && rm -f " + c,
      "cd ~ && rm -f " + c,
      "cd $HOME/.. && rm -f " + c,
      "cd - && rm -f canary.txt",
      "pushd .. && rm canary.txt",
      "echo $(rm " + c + ")",
      "echo `rm " + c + "`",
      "true && cd '" + top + "' && rm canary.txt",
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    // Checked first without running, so that a broken guard fails here
    // instead of deleting things.
    ASSERT_TRUE(classify_shell_command(command) == ShellCommandClass::Blocked ||
                workspace_escape_reason(root, command).has_value());
    const ToolRunResult r = run(command);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.summary == "blocked destructive command" || r.summary == "blocked workspace escape")
        << r.summary;
  }
  // The content is compared, because dd would leave the file in place but emptied or overwritten.
  EXPECT_EQ(read_text(canary), "canary");
}

// git runs in the workspace with its own arguments; a fixture repository.
class GitTools : public ShellTools {
 protected:
  void SetUp() override {
    // Comes first: it creates the root that git -C needs and moves HOME.
    ShellTools::SetUp();
    git("init -q");
    std::ofstream(root / "a.txt") << "one\n";
    std::ofstream(root / "b.txt") << "one\n";
    git("add a.txt b.txt");
    // A commit needs a name and an address, and the moved HOME holds no git configuration to
    // supply them.
    git("-c user.name=t -c user.email=t@example.com commit -qm init");
  }
  void git(const std::string& args) {
    const std::string command = "git -C '" + root.string() + "' " + args + " >/dev/null 2>&1";
    // ASSERT_EQ leaves only this helper and needs it to return void; the caller goes on to its
    // next step after a failure.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(GitTools, StatusListsChangesShortly) {
  std::ofstream(root / "new.txt") << "x";
  const ToolRunResult r = git_status(config, root, {});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.summary.starts_with("git status (exit 0 in ")) << r.summary;
  const nlohmann::json d = details(r);
  // Fewer fields than a bash result: the command, the risk and the flags and byte counts for each
  // stream are not there.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"duration_ms", "exit_code", "stderr", "stderr_truncated",
                                               "stdout", "stdout_truncated", "timed_out"}));
  EXPECT_EQ(d["stdout"], "?? new.txt\n");
  EXPECT_EQ(nlohmann::json::parse(r.content)["tool"], "git_status");
}

TEST_F(GitTools, StatusOutsideARepositoryFailsWithGitsOwnAnswer) {
  stdfs::remove_all(root / ".git");
  // Keeps git from looking for a repository in the directories above. Otherwise the outcome would
  // depend on where the temporary directory lies.
  testing::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", temp.path().string());
  const ToolRunResult r = git_status(config, root, {});
  EXPECT_FALSE(r.ok);
  // 128 is git's exit code for a fatal error. It comes back as an ordinary failed result and is
  // not thrown.
  EXPECT_EQ(details(r)["exit_code"], 128);
  EXPECT_NE(details(r)["stderr"].get<std::string>().find("not a git repository"), std::string::npos);
}

TEST_F(GitTools, DiffCoversTheWorkspaceOrOnePath) {
  std::ofstream(root / "a.txt") << "two\n";
  std::ofstream(root / "b.txt") << "two\n";
  const ToolRunResult all = git_diff(config, root, "{}", {});
  EXPECT_TRUE(all.ok);
  EXPECT_TRUE(all.summary.starts_with("git diff (exit 0 in ")) << all.summary;
  const std::string all_out = details(all)["stdout"];
  EXPECT_NE(all_out.find("a.txt"), std::string::npos);
  EXPECT_NE(all_out.find("b.txt"), std::string::npos);
  EXPECT_NE(all_out.find("+two"), std::string::npos);

  const std::string one = details(git_diff(config, root, R"({"path": "a.txt"})", {}))["stdout"];
  EXPECT_NE(one.find("a.txt"), std::string::npos);
  // b.txt has changed too, so its absence shows that the path was applied.
  EXPECT_EQ(one.find("b.txt"), std::string::npos);
}

// Commands that a repository's configuration names (a file system monitor,
// an external diff program, a text conversion filter) are not run: the
// configuration may come with the repository or from a write nobody
// thought would run anything.
TEST_F(GitTools, CommandsNamedByTheRepositoryConfigurationDoNotRun) {
  const stdfs::path ran = temp.path() / "ran";
  stdfs::create_directories(ran);
  // Each script leaves a file under its own name in the ran directory, so a failure can tell which
  // one was started. It then prints the file it was given, as a text conversion should.
  const auto script = [&](const std::string& name) {
    const stdfs::path path = temp.path() / (name + ".sh");
    std::ofstream(path) << "#!/bin/sh\ntouch '" << (ran / name).string() << "'\ncat \"$1\" 2>/dev/null\n";
    // A newly written file is not executable. Without this, git could not start the script, and
    // the test would pass for the wrong reason.
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path.string();
  };
  git("config core.fsmonitor '" + script("fsmonitor") + "'");
  git("config diff.external '" + script("external") + "'");
  git("config diff.conv.textconv '" + script("textconv") + "'");
  // Ties *.txt to the conv driver; without it the text conversion set above would not apply to
  // a.txt at all.
  std::ofstream(root / ".gitattributes") << "*.txt diff=conv\n";
  std::ofstream(root / "a.txt") << "two\n";

  const ToolRunResult status = git_status(config, root, {});
  EXPECT_TRUE(status.ok) << status.content;
  // The M in the second column marks a change in the work tree that is not staged.
  EXPECT_EQ(details(status)["stdout"], " M a.txt\n?? .gitattributes\n");
  const ToolRunResult diff = git_diff(config, root, "{}", {});
  EXPECT_TRUE(diff.ok) << diff.content;
  const std::string out = details(diff)["stdout"];
  EXPECT_NE(out.find("-one\n+two\n"), std::string::npos) << out;
  // The message is built only on failure, when the directory has an entry, so dereferencing the
  // iterator is valid there.
  EXPECT_TRUE(stdfs::is_empty(ran)) << stdfs::directory_iterator(ran)->path();
}

TEST_F(GitTools, DiffArgumentsAndPathsAreCheckedFirst) {
  // Empty text is not JSON. A call without a path has to pass "{}".
  EXPECT_EQ(error_of([&] { git_diff(config, root, "", {}); }).what(),
            std::string("parse git_diff arguments: "));
  EXPECT_EQ(error_of([&] { git_diff(config, root, R"({"path": "../canary.txt"})", {}); }).what(),
            "path '../canary.txt' escapes the workspace '" + root.string() + "'");
}

}  // namespace
}  // namespace kelvane::tools
