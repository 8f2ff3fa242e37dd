/*
 * Runs real programs through run() and launch() and checks how they ended, what output was kept,
 * and what environment, descriptors and signals they started with. run() gathers a child's whole
 * story into a Result, while launch() waits for a limited time and gives an empty optional when
 * the program is still going. The tests that end a process group follow one path: the script
 * prints the pid of a background child on its first output line, first_line_pid reads it back, and
 * eventually_gone polls /proc until that process has ended. The suite therefore depends on Linux's
 * /proc and on common shell tools.
 */
#include "process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::process {
namespace {

using namespace std::chrono_literals;

// The script travels as one "-c" argument, so quoting inside it is read by the child shell alone,
// and `$$` in it is the pid of the started process itself.
Command sh(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// A program that outlives its launch's wait is reaped once it ends: no
// zombie stays behind.
TEST(ProcessLaunch, AProgramThatOutlivesTheWaitIsReapedWhenItEnds) {
  const testing::TempDir dir;
  // These two files are the handshake with the script: it writes its pid to the first, then loops
  // until the test creates the second.
  const std::filesystem::path pid_file = dir.path() / "pid";
  const std::filesystem::path go = dir.path() / "go";
  // `go` does not exist yet, so the loop outlasts the 100 ms wait and launch has no ending to
  // report.
  EXPECT_FALSE(launch(sh("echo $$ > '" + pid_file.string() + "'; while [ ! -e '" + go.string() +
                         "' ]; do sleep 0.05; done"),
                      100ms)
                   .has_value());
  // The shell creates the file for its redirection before echo writes to it, so existence alone
  // could lead to reading an empty pid.
  ASSERT_TRUE(testing::eventually(
      [&] { return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0; }));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  // Creating the file ends the script's loop at its next check, at most about 0.05 s later.
  std::ofstream(go).put('\n');
  // A zombie keeps its /proc entry until it is reaped, so only a vanished entry proves the point.
  // process_gone below would not do here, because it also accepts a zombie.
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

// Changes the timeout alone; the other options keep their defaults, and callers may go on to set
// them.
RunOptions with_timeout(std::chrono::milliseconds t) {
  RunOptions o;
  o.timeout = t;
  return o;
}

/// True when `pid` has ended (gone, or a zombie waiting for its parent).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The second field is the command name in parentheses, which may itself hold blanks or a ')', so
  // the last ')' is the one that ends it. In "42 (sleep) Z 1" it is at index 9, and the state
  // letter is two further on, at 11.
  const auto close = line.rfind(')');
  // A line with no ')' or one that is cut short counts as still running, so the caller polls
  // again.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

/// Waits up to a few seconds for `pid` to end; SIGKILL delivery is async.
bool eventually_gone(pid_t pid) {
  // 500 rounds of 10 ms give about five seconds before the process is taken to be still alive.
  for (int i = 0; i < 500; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Text without a newline is used whole, because find then gives npos. std::stol throws when there
// is no number, so tests that expect a pid first assert that there was output.
pid_t first_line_pid(const std::string& out) {
  return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n'))));
}

TEST(ProcessRun, ExitCodesSignalsAndOutput) {
  // In each row just one of exit_code and signal is set: a program either exits by itself or is
  // ended by a signal.
  struct Case {
    const char* name;
    const char* script;
    std::optional<int> exit_code;
    std::optional<int> signal;
    const char* out;
    const char* err;
  };
  // The last row also shows that output written before a fatal signal is kept.
  const Case cases[] = {
      {"success", "echo hi", 0, std::nullopt, "hi\n", ""},
      {"exit code", "echo oops >&2; exit 3", 3, std::nullopt, "", "oops\n"},
      {"high exit code", "exit 255", 255, std::nullopt, "", ""},
      {"signal", "printf partial; kill -TERM $$", std::nullopt, SIGTERM, "partial", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 30 s limit only keeps a hanging child from blocking the suite; none of the scripts comes
    // near it.
    const Result r = run(sh(c.script), with_timeout(30s));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out.bytes, c.out);
    EXPECT_EQ(r.err.bytes, c.err);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
    // For the signal row exit_code is empty, and an empty optional never equals 0, so success()
    // must be false there as well.
    EXPECT_EQ(r.success(), c.exit_code == 0);
  }
}

TEST(ProcessRun, ArgumentsArePassedAsIsWithoutAShell) {
  // printf repeats its format for each of the four arguments, so the brackets show where one ends.
  // A shell would have expanded $HOME and the star; the empty argument must still arrive and give
  // "[]".
  const Result r = run({.program = "printf", .args = {"[%s]", "a b", "$HOME", "*", ""}});
  EXPECT_EQ(r.out.bytes, "[a b][$HOME][*][]");
}

TEST(ProcessRun, StandardInputIsAtEndOfFile) {
  // `cat -` reads until end of file, so an input left open would show up as a timeout instead of a
  // quick exit with 0.
  const Result r = run({.program = "cat", .args = {"-"}}, with_timeout(30s));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.bytes, "");
}

TEST(ProcessRun, RunsInItsOwnProcessGroup) {
  // When ps fails, the script takes the fifth field of its own stat line, which is the process
  // group as well.
  const Result r = run(sh("echo $$; ps -o pgid= -p $$ 2>/dev/null || cut -d' ' -f5 /proc/$$/stat"));
  ASSERT_EQ(r.exit_code, 0);
  const pid_t pid = first_line_pid(r.out.bytes);
  // The group id is on the second line; ps may pad it with blanks, which std::stol skips.
  const std::string pgid_line = r.out.bytes.substr(r.out.bytes.find('\n') + 1);
  // A group whose id equals the child's pid is led by that child. It must also differ from the
  // test's own group, or killing the child's group would hit the test.
  EXPECT_EQ(std::stol(pgid_line), pid);
  EXPECT_NE(pid, ::getpgrp());
}

TEST(ProcessRun, SignalMaskAndIgnoredSignalsAreNotInherited) {
  // kelvane may ignore SIGPIPE or block signals in a thread; a child must
  // start with default dispositions (`yes | head` relies on SIGPIPE).
  struct sigaction ignore {};
  // The old disposition and mask are kept so that both can be put back right after the run, before
  // an ASSERT can leave the function early and let the changes reach later tests.
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block;
  sigset_t previous_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous_mask);
  // grep reads its own status file, so the masks shown are those the child itself started with,
  // with no shell in between.
  const Result r = run({.program = "grep", .args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Lines "SigBlk:\t<hex mask>" and "SigIgn:\t<hex mask>", bit N-1 for signal N.
  ASSERT_EQ(r.exit_code, 0);
  const std::string& o = r.out.bytes;
  // The offset 8 skips the seven characters of "SigBlk:" and the tab; the mask is the 16 hex
  // digits after them.
  const std::uint64_t blocked = std::stoull(o.substr(o.find("SigBlk:") + 8, 16), nullptr, 16);
  const std::uint64_t ignored = std::stoull(o.substr(o.find("SigIgn:") + 8, 16), nullptr, 16);
  EXPECT_EQ(blocked, 0u);
  // SIGPIPE is 13 on Linux, so the tested bit is 12, mask 0x1000. Other ignored signals are not
  // checked.
  EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u);
}

TEST(ProcessRun, TimeoutKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  // Both sleeps would last 30 s. The shell starts the first in the background, prints its pid, and
  // is still waiting on the second when the limit strikes.
  const Result r = run(sh("sleep 30 & echo $!; sleep 30"), with_timeout(1s));
  // Twenty seconds is generous for a slow machine yet below the 30 s sleep, so a run that waited
  // for the sleeps would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.success());
  ASSERT_FALSE(r.out.bytes.empty());
  // The background sleep is not the process that run started, so its end shows that the kill
  // reached the group and not just the shell.
  EXPECT_TRUE(eventually_gone(first_line_pid(r.out.bytes)));
}

TEST(ProcessRun, BackgroundProcessHoldingAPipeKeepsTheRunGoingUntilTimeout) {
  // The shell exits at once, but its background child still holds stdout.
  const Result r = run(sh("sleep 30 & echo $!"), with_timeout(1s));
  // The run lasts until the pipes are closed, not merely until the shell has ended.
  EXPECT_TRUE(r.timed_out);
  // The shell itself had exited normally before the group was killed.
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_FALSE(r.out.bytes.empty());
  EXPECT_TRUE(eventually_gone(first_line_pid(r.out.bytes)));
}

TEST(ProcessRun, BackgroundProcessWithoutOurPipesDoesNotHoldTheRun) {
  // With both streams sent to /dev/null the sleep holds neither pipe, so the shell is the last
  // writer and its exit ends the output.
  const Result r = run(sh("sleep 1 >/dev/null 2>&1 & echo started"), with_timeout(30s));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.bytes, "started\n");
}

TEST(ProcessRun, StopTokenCancelsAndKillsTheGroup) {
  // Another thread cancels once the background process has been started.
  std::stop_source source;
  std::promise<void> started;
  // The canceller waits for the first piece of output, so the stop comes after the background
  // sleep was started and its pid printed. A stop before that could leave no pid to check.
  std::thread canceller([&, seen = started.get_future()]() mutable {
    seen.wait();
    source.request_stop();
  });
  RunOptions o;
  bool signalled = false;
  o.on_output = [&](Stream, std::string_view) {
    // A promise may be fulfilled only once and throws on a second set_value, while this callback
    // can run for several pieces.
    if (!std::exchange(signalled, true)) started.set_value();
  };
  const Result r = run(sh("sleep 30 & echo $!; sleep 30"), o, source.get_token());
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_FALSE(r.out.bytes.empty());
  EXPECT_TRUE(eventually_gone(first_line_pid(r.out.bytes)));
}

TEST(ProcessRun, StoppedTokenStartsNothing) {
  std::stop_source source;
  source.request_stop();
  const Result r = run(sh("echo should-not-run"), {}, source.get_token());
  // Cancelled with neither an exit code nor a signal is how a Result says that no program ever
  // ran.
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.signal, std::nullopt);
  EXPECT_EQ(r.out.bytes, "");
}

TEST(ProcessRun, AbandonedRunKillsTheGroup) {
  // The callback's exception means that run returns no Result, so the pid has to be saved from
  // inside the callback.
  pid_t background = 0;
  RunOptions o = with_timeout(30s);
  o.on_output = [&](Stream, std::string_view bytes) {
    background = first_line_pid(std::string(bytes));
    throw std::runtime_error("caller gave up");
  };
  // The caller's own exception must come out of run with its type intact, and the group must be
  // dead although nobody is left to read its output.
  EXPECT_THROW(run(sh("sleep 30 & echo $!; sleep 30"), o), std::runtime_error);
  ASSERT_GT(background, 0);
  EXPECT_TRUE(eventually_gone(background));
}

TEST(ProcessRun, ByteLimitsKeepThePrefixAndDrainTheRest) {
  // Megabytes on both streams: the child must never block on a full pipe.
  RunOptions o = with_timeout(60s);
  // The limits cap what the Result keeps, not what is read: total_bytes and the callback still
  // count everything.
  o.max_stdout_bytes = 1000;
  o.max_stderr_bytes = 10;
  // Index 0 counts stdout and index 1 stderr, as seen by the callback.
  std::uint64_t streamed[2] = {0, 0};
  std::size_t largest_piece = 0;
  o.on_output = [&](Stream s, std::string_view bytes) {
    streamed[s == Stream::Stdout ? 0 : 1] += bytes.size();
    largest_piece = std::max(largest_piece, bytes.size());
  };
  const Result r =
      run(sh("head -c 5000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2; "
             "echo done >&2"),
          o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.bytes, std::string(1000, 'a'));
  EXPECT_EQ(r.out.total_bytes, 5000000u);
  EXPECT_TRUE(r.out.truncated);
  EXPECT_EQ(r.err.bytes, std::string(10, 'b'));
  // 3,000,000 times 'b' plus the five bytes of "done\n" give 3,000,005.
  EXPECT_EQ(r.err.total_bytes, 3000005u);
  EXPECT_TRUE(r.err.truncated);
  EXPECT_EQ(streamed[0], 5000000u);
  EXPECT_EQ(streamed[1], 3000005u);
  EXPECT_LE(largest_piece, kReadChunkBytes);
}

TEST(ProcessRun, OutputOfExactlyTheLimitIsNotTruncated) {
  struct Case {
    const char* script;
    std::string kept;
    bool truncated;
  };
  // With a limit of 5, five bytes fit exactly and nothing is lost; the sixth byte in "123456" is
  // what sets the truncated flag.
  const Case cases[] = {
      {"printf 12345", "12345", false},
      {"printf 123456", "12345", true},
      {"printf ''", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunOptions o;
    o.max_stdout_bytes = 5;
    const Result r = run(sh(c.script), o);
    EXPECT_EQ(r.out.bytes, c.kept);
    EXPECT_EQ(r.out.truncated, c.truncated);
  }
}

TEST(ProcessRun, EnvironmentDropsNamedVariablesAndAppliesChanges) {
  // Declared outside the block so that the output outlives the scoped variables, which matter only
  // while the child is started.
  Result r;
  {
    using kelvane::testing::ScopedEnv;
    ScopedEnv secret_1("KELVANE_TEST_SECRET_1", "secret-1");
    ScopedEnv secret_2("KELVANE_TEST_SECRET_2", "secret-2");
    ScopedEnv keep("KELVANE_TEST_KEEP", "kept");
    ScopedEnv drop("KELVANE_TEST_DROP", "dropped");
    ScopedEnv replace("KELVANE_TEST_REPLACE", "old");
    Command c = sh("env");
    // The added value holds an '=' itself, so its line must read KELVANE_TEST_ADDED=a=b.
    // KELVANE_TEST_REPLACE exists already and must be overwritten, not listed a second time.
    c.env_set = {{"KELVANE_TEST_ADDED", "a=b"}, {"KELVANE_TEST_REPLACE", "new"}};
    c.env_remove = {"KELVANE_TEST_SECRET_1", "KELVANE_TEST_DROP", "KELVANE_TEST_SECRET_2"};
    r = run(c);
  }

  ASSERT_EQ(r.exit_code, 0);
  const std::string& env = r.out.bytes;
  // The search is for the start of both values, not for the names, so a value that got through
  // under another name would be found too.
  EXPECT_EQ(env.find("secret-"), std::string::npos) << env;
  EXPECT_EQ(env.find("KELVANE_TEST_DROP"), std::string::npos);
  EXPECT_NE(env.find("KELVANE_TEST_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(env.find("KELVANE_TEST_ADDED=a=b\n"), std::string::npos);
  EXPECT_NE(env.find("KELVANE_TEST_REPLACE=new\n"), std::string::npos);
  EXPECT_EQ(env.find("KELVANE_TEST_REPLACE=old"), std::string::npos);
}

TEST(ProcessRun, WorkingDirectoryIsHonoured) {
  testing::TempDir dir;
  Command c{.program = "pwd", .cwd = dir.path()};
  const Result r = run(c);
  EXPECT_EQ(r.out.bytes, dir.path().string() + "\n");
}

TEST(ProcessRun, DescriptorsOfThisProcessAreNotInherited) {
  testing::TempDir dir;
  // Opened without O_CLOEXEC on purpose, as a careless library might.
  const int fd = ::open((dir.path() / "f").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // /proc/self is `ls` itself here, so a descriptor passed down through the shell would appear as
  // an extra line.
  const Result r = run(sh("ls /proc/self/fd"));
  ::close(fd);
  // The three standard descriptors, and the one `ls` opened to list them.
  EXPECT_EQ(r.out.bytes, "0\n1\n2\n3\n");
}

TEST(ProcessRun, StartFailuresNameWhatFailed) {
  testing::TempDir dir;
  const std::string plain_file = (dir.path() / "plain.txt").string();
  std::ofstream(plain_file) << "not a program\n";
  // The file exists but has no execute bit, which gives EACCES where a missing program gives
  // ENOENT.
  std::filesystem::permissions(plain_file,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* name;
    Command command;
    std::string message;
    int errnum;
  };
  // A missing program and a missing working directory share ENOENT, so the message has to tell
  // them apart by its first words.
  const Case cases[] = {
      {"missing program on PATH",
       {.program = "kelvane-no-such-program"},
       "spawn 'kelvane-no-such-program': No such file or directory",
       ENOENT},
      {"missing program path",
       {.program = "/nonexistent/prog"},
       "spawn '/nonexistent/prog': No such file or directory",
       ENOENT},
      {"not executable", {.program = plain_file}, "spawn '" + plain_file + "': Permission denied", EACCES},
      {"missing working directory",
       {.program = "/bin/sh", .cwd = dir.path() / "absent"},
       "working directory '" + (dir.path() / "absent").string() + "': No such file or directory",
       ENOENT},
      {"working directory is a file",
       {.program = "/bin/sh", .cwd = plain_file},
       "working directory '" + plain_file + "': Not a directory",
       ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(c.command);
      // ADD_FAILURE records a failure without throwing, so the catch below is not entered by it.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full_text(), c.message);
      // The pointer is asserted first because the next lines read through it.
      ASSERT_NE(e.find<SpawnError>(), nullptr);
      EXPECT_EQ(e.find<SpawnError>()->errnum, c.errnum);
      // The program is recorded even when it was the working directory that failed.
      EXPECT_EQ(e.find<SpawnError>()->program, c.command.program);
      ASSERT_NE(e.find<OsErrorMarker>(), nullptr);
      EXPECT_EQ(e.find<OsErrorMarker>()->errnum, c.errnum);
    }
  }
}

TEST(ProcessRun, NulBytesAreRefused) {
  // The length is given because a plain C string would stop at the nul byte and leave just "a".
  const std::string nul("a\0b", 3);
  // One nul each in the program, an argument, the working directory and an environment value, four
  // places where a C string would be cut short without notice.
  const Command cases[] = {
      {.program = nul},
      {.program = "/bin/sh", .args = {"-c", nul}},
      {.program = "/bin/sh", .cwd = std::filesystem::path(nul)},
      {.program = "/bin/sh", .env_set = {{"X", nul}}},
  };
  for (const Command& c : cases) {
    try {
      run(c);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full_text(), "nul byte found in provided data");
      // The refusal is not a SpawnError, so a caller can tell unusable input from a program that
      // failed to start.
      EXPECT_EQ(e.find<SpawnError>(), nullptr);
    }
  }
}

TEST(ProcessRun, ZeroTimeoutEndsAtOnceAndHugeTimeoutMeansNone) {
  // Zero is a real limit that has already passed, not a way to say "no limit".
  const Result zero = run(sh("sleep 30"), with_timeout(0ms));
  EXPECT_TRUE(zero.timed_out);
  // Added to the current time, this value would overflow a clock that counts nanoseconds, and a
  // wrapped deadline could end the run at once.
  const Result huge = run(sh("echo ok"), with_timeout(std::chrono::milliseconds::max()));
  EXPECT_FALSE(huge.timed_out);
  EXPECT_EQ(huge.out.bytes, "ok\n");
}

TEST(ProcessRun, ManyRunsAtOnceKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // grows, so no lock is needed.
  std::vector<std::string> outputs(8);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // `i` is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, i] { outputs[i] = run(sh("echo " + std::to_string(i))).out.bytes; });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST(ProcessLaunch, SaysHowAQuickProgramEndedAndLeavesASlowOneRunning) {
  const std::optional<Result> quick = launch(sh("exit 3"), 10s);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->exit_code, 3);

  // Its session is its own, and its output goes nowhere.
  const testing::TempDir dir;
  const std::string marker = (dir.path() / "sid").string();
  // Output of a launched program is thrown away, so the script has to report its session id
  // through a file.
  const std::optional<Result> own =
      launch(sh("ps -o sid= -p $$ | tr -d ' ' > '" + marker + "'; echo out; echo err >&2"), 10s);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->exit_code, 0);
  EXPECT_TRUE(own->out.bytes.empty());
  std::ifstream sid_file(marker);
  pid_t sid = 0;
  sid_file >> sid;
  EXPECT_NE(sid, ::getsid(0));

  const auto started = std::chrono::steady_clock::now();
  // An empty optional means the program was still running when the wait ended.
  EXPECT_FALSE(launch(sh("sleep 30"), 100ms).has_value());
  std::stop_source stop;
  stop.request_stop();
  // The token is stopped beforehand, so the 30 s wait must be given up early; the time check after
  // it covers both launches.
  EXPECT_FALSE(launch(sh("sleep 30"), 30s, stop.get_token()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // A failed start is thrown, since an empty optional would read as a program still running.
  try {
    (void)launch(Command{.program = "/nonexistent/opener"}, 1s);
    ADD_FAILURE() << "a missing program started";
  } catch (const Error& e) {
    ASSERT_NE(e.find<SpawnError>(), nullptr) << e.what();
    EXPECT_EQ(e.find<SpawnError>()->errnum, ENOENT);
  }
}

}  // namespace
}  // namespace kelvane::process
