// End-to-end: `kelvane learn` and `kelvane verify` on scratch repositories,
// and the verify logic against a recording session log.
#include "app/commands/agentic/learn_verify_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/support/runtime.hpp"
#include "session/record/session_event.hpp"
#include "support/kelvane_home.hpp"
#include "support/login_profiles.hpp"

namespace kelvane::app {
namespace {

using testing::KelvaneHome;
using testing::mask_times;
using testing::write_file;

/// A repository with a ".git" directory and the given files.
std::filesystem::path make_repo(const std::filesystem::path& dir,
                                const std::vector<std::pair<std::string, std::string>>& files) {
  // An empty ".git" directory is enough to mark the root here. The path is made canonical last,
  // because `canonical` needs an existing directory, and because the tests compare it with the
  // root the binary prints, which would differ if the temporary directory were reached through a
  // symlink.
  std::filesystem::create_directories(dir / ".git");
  for (const auto& [name, content] : files) write_file(dir, name, content);
  return std::filesystem::canonical(dir);
}

// Each case gets its own repository, and its whole output is compared, so the order of the
// commands and their confidence numbers are part of the expectation.
TEST(LearnCommand, SummarisesEachKindOfRepository) {
  KelvaneHome home;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string summary;  // after "Repo profile: <root> "
  };
  // The counts 0, 1 and 2 cover the wording: only 1 gives "command" without an "s". The byte-order
  // mark case must give the same result as "one"; its three bytes stand in a separate ordinary
  // literal because a raw string would not process the escapes.
  const Case cases[] = {
      {"make",
       {{"Makefile", "test:\n\ttrue\nlint:\n\tfalse\n"}},
       "(generic, 2 workflow commands)\n"
       "- test [test confidence 70]: make test\n"
       "- lint [lint confidence 70]: make lint\n"},
      {"node",
       {{"package.json", R"({"scripts":{"test":"node t.js","build":"tsc"}})"}},
       "(javascript, 2 workflow commands)\n"
       "- test [test confidence 90]: npm run test\n"
       "- build [build confidence 85]: npm run build\n"},
      {"one",
       {{"package.json", R"({"scripts":{"test":"node t.js"}})"}},
       "(javascript, 1 workflow command)\n- test [test confidence 90]: npm run test\n"},
      {"node, manifest with a byte-order mark",
       {{"package.json",
         "\xEF\xBB\xBF"
         R"({"scripts":{"test":"node t.js"}})"}},
       "(javascript, 1 workflow command)\n- test [test confidence 90]: npm run test\n"},
      {"rust",
       {{"Cargo.toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\n"}},
       "(rust, 3 workflow commands)\n"
       "- test [test confidence 95]: cargo test\n"
       "- build [build confidence 90]: cargo build\n"
       "- format-check [format confidence 80]: cargo fmt --check\n"},
      {"bare", {{"notes.txt", "nothing to run\n"}}, "(generic, 0 workflow commands)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the directory name, so it must be unique and a valid path part. One
    // name holds a comma and spaces, which the printed root has to reproduce as they are.
    const auto root = make_repo(home.path() / c.name, c.files);
    std::filesystem::create_directories(root / "src" / "deep");
    // Learned from a subdirectory, the profile is the repository's.
    const testing::BinaryResult r = home.kelvane({"learn"}, root / "src" / "deep");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Repo profile: " + root.string() + " " + c.summary);
  }
}

TEST(LearnCommand, PrintAddsTheProfileJsonAfterTheSummary) {
  KelvaneHome home;
  const auto root = make_repo(home.path() / "shop", {{"Makefile", "test:\n\ttrue\n"}});
  const testing::BinaryResult r = home.kelvane({"learn", "--print"}, root);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string summary = "Repo profile: " + root.string() +
                              " (generic, 1 workflow command)\n- test [test confidence 70]: make test\n";
  // Asserted before the rest is cut off: `substr` throws when the start lies beyond the end of the
  // string, which a shorter output would cause.
  ASSERT_EQ(r.out.substr(0, summary.size()), summary);
  const std::string json = r.out.substr(summary.size());
  // The raw text is checked before parsing, since a parsed object no longer shows the two-space
  // indentation or that "version" comes before "repo_root".
  ASSERT_TRUE(json.starts_with("{\n  \"version\": 1,\n  \"repo_root\": ")) << json;
  ASSERT_TRUE(json.ends_with("}\n"));
  EXPECT_EQ(nlohmann::json::parse(json)["workflow_commands"][0]["command"], "make test");
}

// The session "abc" does not exist. Learning prints and stores the profile first and only then
// reads the session, so the failure leaves both results in place.
TEST(LearnCommand, NamingASessionFailsAfterTheProfileIsStored) {
  KelvaneHome home;
  const auto root = make_repo(home.path() / "shop", {{"Makefile", "test:\n\ttrue\n"}});
  const testing::BinaryResult r = home.kelvane({"--session", "abc", "learn"}, root);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("Repo profile: ")) << r.out;
  const std::string missing = (home.paths().sessions_dir / "abc" / "session.json").string();
  EXPECT_EQ(r.err,
            "Kelvane failed.\n\nDetails: read " + missing + "\nCaused by: No such file or directory\n");
  // Exactly one entry in the directory shows that the profile was written in spite of the exit
  // code 1.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.data_dir() / "repo-profiles"), {}), 1);
}

TEST(VerifyCommand, RunsCommandsAndReportsEachResult) {
  KelvaneHome home;
  const auto root = make_repo(home.path() / "shop", {{"Makefile", "test:\n\t@echo all good\n"}});
  // The limit holds for every case in the table, so apart from the deliberate `sleep 30` each
  // command has to finish within one second.
  home.write_config("command_timeout_secs = 1\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // durations masked as "N ms"
  };
  // The exit code is 0 in all cases, as a failing or timed-out command is a result to report and
  // not an error of `verify`. A "stdout>" or "stderr>" block appears only when that stream holds
  // more than white space. No `learn` ran beforehand, so the first case also covers learning the
  // profile on demand.
  const Case cases[] = {
      {"profile commands, learned on the way",
       {"verify"},
       "verify> make test\nverify passed> make test (N ms)\nstdout>\nall good\n"},
      {"failing command still succeeds",
       {"verify", "--command", "echo partial; echo broken >&2; exit 3"},
       "verify> echo partial; echo broken >&2; exit 3\n"
       "verify failed> echo partial; echo broken >&2; exit 3 (N ms)\nstdout>\npartial\nstderr>\nbroken\n"},
      {"blank output prints only the result line",
       {"verify", "--command", "printf '  \\n'"},
       "verify> printf '  \\n'\nverify passed> printf '  \\n' (N ms)\n"},
      {"blank --command falls back to the profile",
       {"verify", "--command", "   "},
       "verify> make test\nverify passed> make test (N ms)\nstdout>\nall good\n"},
      {"hanging command is stopped by the configured time-out",
       {"verify", "--command", "sleep 30"},
       "verify> sleep 30\nverify failed> sleep 30 (N ms)\nstderr>\ncommand timed out after 1s\n"},
      {"the command runs at the repository root",
       {"verify", "--command", "pwd"},
       "verify> pwd\nverify passed> pwd (N ms)\nstdout>\n" + root.string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting in a subdirectory is what gives the `pwd` case its meaning: it must print the root,
    // not "sub". Creating the directory again in later rounds does nothing.
    std::filesystem::create_directories(root / "sub");
    const testing::BinaryResult r = home.kelvane(c.args, root / "sub");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Durations vary from run to run, so "(12 ms)" and the like become "(N ms)" before the
    // comparison.
    EXPECT_EQ(std::regex_replace(r.out, std::regex(R"(\(\d+ ms\))"), "(N ms)"), c.out);
    EXPECT_EQ(r.err, "");
  }
}

// The user's shell is a login shell whose profile replaces PATH: the
// commands still find what the caller's PATH finds, a learned one included.
TEST(VerifyCommand, CommandsFindToolsOnTheCallersPath) {
  KelvaneHome home;
  testing::write_path_replacing_profiles(home.path());
  // The tool is called from inside the make recipe, so the PATH has to reach make and then the
  // shell that make starts.
  const auto root = make_repo(home.path() / "shop", {{"Makefile", "test:\n\t@kelvane-fake-tool\n"}});
  // The environment is built by hand, as the test needs a PATH of its own in which the directory
  // of the fake tool comes first.
  testing::EnvMap env = testing::home_environment(home.path());
  env["PATH"] = testing::path_with_first(testing::make_fake_tool_dir(home.path() / "tools"));
  // Covers both sources of a command. With "verify" alone the learned `make test` runs; otherwise
  // the tool is called directly. The number of arguments tells the two apart when the expected
  // text is built.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify"},
        std::vector<std::string>{"verify", "--command", "kelvane-fake-tool"}}) {
    const std::string command = args.size() == 1 ? "make test" : "kelvane-fake-tool";
    SCOPED_TRACE(command);
    const testing::BinaryResult r = testing::run_kelvane(args, env, root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::regex_replace(r.out, std::regex(R"(\(\d+ ms\))"), "(N ms)"),
              "verify> " + command + "\nverify passed> " + command + " (N ms)\nstdout>\nfake tool ran\n");
  }
}

// Having nothing to run counts as success and prints a hint on what to do next.
TEST(VerifyCommand, RepositoryWithoutWorkflowHasNothingToRun) {
  KelvaneHome home;
  const auto root = make_repo(home.path() / "notes", {{"README.md", "# notes\n"}});
  const testing::BinaryResult r = home.kelvane({"verify"}, root);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "No verification commands found. Run `kelvane learn --refresh` first or pass `--command`.\n");
  // With an unknown session even an explicit command fails, and the empty output shows that the
  // session is read before anything is run or printed. `learn` does it the other way round and
  // prints its summary first.
  const testing::BinaryResult with_session =
      home.kelvane({"--session", "abc", "verify", "--command", "true"}, root);
  EXPECT_EQ(with_session.exit_code, 1);
  EXPECT_EQ(with_session.out, "");
  EXPECT_NE(with_session.err.find("Details: read " + (home.paths().sessions_dir / "abc").string()),
            std::string::npos)
      << with_session.err;
}

/// A session log kept in memory.
class MemoryLog : public SessionEventLog {
 public:
  // The vector is borrowed, not owned. It must outlive the log, and every log built on it shares
  // the same events, which is how a test sees what a command appended after the command has
  // dropped its log.
  explicit MemoryLog(std::vector<session::SessionEvent>* events) : events_(events) {}
  std::vector<session::SessionEvent> load_events() override { return *events_; }
  void append_event(const session::SessionEvent& event) override { events_->push_back(event); }

 private:
  std::vector<session::SessionEvent>* events_;
};

// Switches the working directory of the whole process and puts the old one back on leaving the
// scope, also when an ASSERT returns early. The tests declare it after `home`, so it is destroyed
// first and the process has left the temporary directory by the time `home` goes.
class CurrentDir {
 public:
  // The old directory is saved in the initialiser list, before the body changes it.
  explicit CurrentDir(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDir() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// Calls the command functions in this process instead of the binary, so that the session can be
// replaced by a log in memory.
TEST(VerifyCommand, RecordsRunsAndFiltersByTheLastTurnSummary) {
  KelvaneHome home;
  const auto root = make_repo(home.path() / "shop", {{"Makefile", "test:\n\ttrue\nlint:\n\ttrue\n"}});
  const config::AppPaths paths = config::app_paths_from({home.path().string(), std::nullopt, std::nullopt});
  // Two turns name different commands, "make test" in the older one and "make lint" in the newest.
  // Only the newest may decide what is run again.
  std::vector<session::SessionEvent> events;
  session::SessionEvent::TurnSummary older;
  older.detail = "ran make test";
  session::SessionEvent::TurnSummary newest;
  newest.detail = "changed lint rules; ran make lint";
  events = {older, newest};
  SessionAccess sessions;
  // `verify_command` gets its log through this hook and `learn_command` through `load`. Both
  // return a new MemoryLog over the same vector, so the events of the two commands line up in one
  // list.
  sessions.verification_session = [&](const cli::Cli&, const config::SessionSettings&) {
    return std::make_unique<MemoryLog>(&events);
  };
  sessions.load = [&](std::string_view) { return std::make_unique<MemoryLog>(&events); };

  const CurrentDir in_repo(root);
  ::testing::internal::CaptureStdout();
  verify_command(CommandContext{.paths = paths, .cwd = root, .sessions = sessions},
                 cli::VerifyArgs{.last = true, .command = std::nullopt});
  // Only the start of the output is compared, up to the opening bracket, because the duration
  // follows it.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("verify> make lint\nverify passed> make lint (")) << out;
  // Two turn summaries plus one run make three. A fourth event would mean that `make test` had
  // been run as well.
  ASSERT_EQ(events.size(), 3u);
  // `get_if` gives null when the event holds another type, so the pointer is asserted before it is
  // used.
  const auto* recorded = std::get_if<session::SessionEvent::VerificationRun>(&events.back().value);
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->run.command, "make lint");
  EXPECT_TRUE(recorded->run.success);
  EXPECT_EQ(recorded->run.source_profile_version, 1u);
  EXPECT_FALSE(recorded->trace.has_value());

  ::testing::internal::CaptureStdout();
  // Naming a session is what makes `learn_command` record an event. The update is expected as the
  // last one, with 2 workflows for the "test" and "lint" targets.
  cli::Cli with_session;
  with_session.session = "s1";
  learn_command(CommandContext{.paths = paths, .cli = with_session, .cwd = root, .sessions = sessions},
                cli::LearnArgs{});
  (void)::testing::internal::GetCapturedStdout();
  const auto* updated = std::get_if<session::SessionEvent::RepoProfileUpdated>(&events.back().value);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->repo_root, root);
  EXPECT_EQ(updated->workflow_count, 2u);
}

// Checks which settings the session hook is asked to use. The order of precedence is command line,
// then configuration file, then built-in default.
TEST(VerifyCommand, ANewSessionGetsTheRequestedModelAndBaseUrl) {
  KelvaneHome home;
  const auto root = make_repo(home.path() / "shop", {{"Makefile", "test:\n\ttrue\n"}});
  struct Case {
    const char* name;
    std::string config;
    config::RuntimeOverrides overrides;
    std::string model;
    std::string api_base_url;
  };
  const Case cases[] = {
      {"nothing given", "", {}, std::string(kVerifyPlaceholderModel), config::default_api_base_url()},
      {"from the file", "model = \"m1\"\napi_base_url = \"http://file\"\n", {}, "m1", "http://file"},
      {"the command line wins",
       "model = \"m1\"\napi_base_url = \"http://file\"\n",
       {.api_base_url = " http://cli ", .model = "m2"},
       "m2",
       "http://cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.write_config(c.config);
    // Declared inside the loop, so each case starts empty and cannot pass on the settings captured
    // by the one before.
    std::optional<config::SessionSettings> asked;
    SessionAccess sessions;
    sessions.verification_session = [&](const cli::Cli&, const config::SessionSettings& new_session) {
      asked = new_session;
      // The settings are all this test wants, so the hook hands back a null log, and
      // `verify_command` has to get by without one.
      return std::unique_ptr<SessionEventLog>();
    };
    cli::Cli cli;
    cli.overrides = c.overrides;
    const CurrentDir in_repo(root);
    ::testing::internal::CaptureStdout();
    verify_command(CommandContext{.paths = home.paths(), .cli = cli, .cwd = root, .sessions = sessions},
                   cli::VerifyArgs{.last = false, .command = "true"});
    (void)::testing::internal::GetCapturedStdout();
    // Stops here if the hook was never called, as reading an empty optional is undefined
    // behaviour.
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->model, c.model);
    EXPECT_EQ(asked->api_base_url, c.api_base_url);
  }
}

// `success` is left at its default at first, which prints "verify failed>". The padded output is
// trimmed to "ok", and the error text made of white space alone yields no "stderr>" block.
TEST(VerifyCommand, RunLinesShowTrimmedOutputBlocks) {
  repo_profile::VerificationRun run;
  run.command = "cargo test";
  run.duration_ms = 12;
  run.stdout_summary = "\n  ok  \n";
  run.stderr_summary = " \t\n";
  EXPECT_EQ(format_verification_run(run), "verify failed> cargo test (12 ms)\nstdout>\nok\n");
  // Success changes only the word in the result line. With the output cleared too, that line is
  // all that remains.
  run.success = true;
  run.stdout_summary.clear();
  EXPECT_EQ(format_verification_run(run), "verify passed> cargo test (12 ms)\n");
}

}  // namespace
}  // namespace kelvane::app
