// End-to-end: the built kelvane binary in a temporary home.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

using testing::BinaryResult;
using testing::run_kelvane;

// Each call starts the binary as a new process, so runs within one test share nothing but the
// files under the temporary home. The tests judge a run by its exit code and by the exact split
// between standard output and standard error.
class KelvaneBinaryTest : public ::testing::Test {
 protected:
  // The entries of `extra` are assigned after the home's own variables, so a test can replace one
  // of them as well as add one.
  BinaryResult kelvane(const std::vector<std::string>& args, testing::EnvMap extra = {}) {
    testing::EnvMap env = testing::home_environment(home_.path());
    for (auto& [k, v] : extra) env[k] = v;
    return run_kelvane(args, env);
  }
  std::filesystem::path config_file() const { return home_.path() / ".config" / "kelvane" / "config.toml"; }

  testing::TempDir home_;
};

TEST_F(KelvaneBinaryTest, VersionAndHelpEndWithZero) {
  // The third case puts another option with its value first, so the version must win wherever it
  // stands.
  for (const auto& args : {std::vector<std::string>{"--version"}, {"-V"}, {"--model", "m", "--version"}}) {
    const BinaryResult version = kelvane(args);
    EXPECT_EQ(version.exit_code, 0) << args.front();
    EXPECT_EQ(version.out, "kelvane 0.1.0\n") << args.front();
    EXPECT_EQ(version.err, "") << args.front();
  }
  // An unknown option after `--version` changes nothing: the run still ends with 0 instead of the
  // usage error's 2.
  const BinaryResult extra = kelvane({"--version", "--bogus"});
  EXPECT_EQ(extra.exit_code, 0);
  EXPECT_EQ(extra.out, "kelvane 0.1.0\n");
  const BinaryResult help = kelvane({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("KELVANE_API_KEY"), std::string::npos);
}

TEST_F(KelvaneBinaryTest, UnknownSubcommandIsAUsageErrorWithoutReport) {
  const BinaryResult r = kelvane({"frobnicate"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("frobnicate"), std::string::npos);
  // The generic "Kelvane failed." report goes with exit code 1; a usage error must name the bad
  // word without it.
  EXPECT_EQ(r.err.find("Kelvane failed."), std::string::npos);
}

TEST_F(KelvaneBinaryTest, StatusWithoutKeyIsBroken) {
  const BinaryResult r = kelvane({"status", "--theme", "mono"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Status: broken\n"), std::string::npos);
  EXPECT_NE(r.out.find("Theme: mono (CLI or environment)\n"), std::string::npos);
  EXPECT_NE(
      r.out.find("Next step: run `kelvane config init --api-key YOUR_API_KEY` or set `KELVANET_API_KEY`.\n"),
      std::string::npos);
}

TEST_F(KelvaneBinaryTest, MissingKeyPrintsSetupGuidance) {
  // The interactive interface (no subcommand) too.
  for (const auto& args : {std::vector<std::string>{"config", "init"}, std::vector<std::string>{"models"},
                           std::vector<std::string>{}}) {
    // front() on an empty vector is undefined, so the case without arguments gets its own label.
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    // A key of nothing but spaces counts as missing.
    const BinaryResult r = kelvane(args, {{"KELVANE_API_KEY", "   "}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(r.err.rfind("Kelvane needs an API key before it can start.\n\nQuick setup:\n", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n  Config file: " + config_file().string() + "\n")) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(KelvaneBinaryTest, UnreadableConfigIsAGenericReport) {
  std::filesystem::create_directories(config_file().parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // binary reads it.
  std::ofstream(config_file()) << "model = [unclosed\n";
  const BinaryResult r = kelvane({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Kelvane failed.\n\nDetails: parse " + config_file().string() + "\nCaused by: ", 0),
            0u)
      << r.err;
}

TEST_F(KelvaneBinaryTest, ClosedStandardOutputEndsQuietly) {
  // The reader closes its end before kelvane writes: without SIGPIPE
  // ignored the process would die of the signal.
  const BinaryResult r = testing::run_binary(
      "/bin/bash",
      {"-c", "(sleep 0.3; exec \"$0\" --help) | (exec 0<&-; sleep 1); echo \"status=${PIPESTATUS[0]}\"",
       KELVANE_BINARY},
      testing::home_environment(home_.path()));
  // PIPESTATUS[0] is the exit status of the pipe's left side, where `exec` replaces the subshell
  // with kelvane. Death by SIGPIPE would show there as 128 + 13 = 141.
  EXPECT_EQ(r.out, "status=0\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kelvane::app
