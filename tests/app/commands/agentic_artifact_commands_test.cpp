// End-to-end: `kelvane map`, `kelvane trust` and `kelvane pr package` run
// as the built binary in a temporary home.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>

#include "app/commands/agentic/map_command.hpp"
#include "state/artifact_store.hpp"
#include "support/files.hpp"
#include "support/kelvane_home.hpp"

namespace kelvane::app {
namespace {

namespace stdfs = std::filesystem;
using testing::BinaryResult;
using testing::KelvaneHome;

/// A home whose settings switch the language-server probes off.
struct QuietHome : KelvaneHome {
  // The config is written in the constructor, so it is in place before any test can start the
  // binary, and the "lsp off" in the expected summaries follows from it.
  QuietHome() { write_config("lsp_indexing = \"off\"\n"); }
};

// The formatter is called in-process with a hand-built report. The first check leaves
// workflow_commands empty and expects no "Checks:" line at all, not an empty one; the second fills
// it and expects the commands joined by a comma and a space.
TEST(FormatCodeMapSummary, PrintsChecksOnlyWhenThereAreAny) {
  agentic::CodeMapReport map;
  map.id = "map_1";
  map.files_sampled = {"a", "b"};
  map.lsp_status = "off";
  map.project_kind = "generic";
  EXPECT_EQ(format_code_map_summary(map), "Code map map_1: 2 files, 0 symbols, lsp off\nProject: generic\n");
  map.workflow_commands = {"make test", "make lint"};
  EXPECT_EQ(format_code_map_summary(map),
            "Code map map_1: 2 files, 0 symbols, lsp off\nProject: generic\nChecks: make test, make lint\n");
}

TEST(MapCommand, MapsTheCurrentDirectoryAndRecordsIt) {
  QuietHome home;
  const stdfs::path repo = home.path() / "repo";
  // An empty .git directory is enough to mark the repository here; no git command is run to set it
  // up.
  stdfs::create_directories(repo / ".git");
  testing::write_text(repo / "Makefile", "test:\n\ttrue\n");
  testing::write_text(repo / "src" / "main.py", "def main():\n    pass\nclass App:\n    pass\n");

  const BinaryResult r = home.kelvane({"map"}, repo);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The counts follow from the two files above: Makefile and src/main.py make 2 files, `main` and
  // `App` make 2 symbols, and the Makefile's `test` target becomes the check `make test`. The id
  // is random, so the output is matched by pattern. The project kind is left open too.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Code map map_[0-9a-f]{32}: 2 files, 2 symbols, lsp off\n"
                                                 "Project: [a-z+]+\nChecks: make test\n")))
      << r.out;
  const auto stored = home.state().artifacts().latest_agentic_artifact(std::string("code_map"));
  ASSERT_TRUE(stored);
  // The scope is the repository's canonical path without its leading slash. Canonical matters
  // because a temporary directory may be reached through a symbolic link.
  EXPECT_EQ(stored->scope, stdfs::canonical(repo).string().substr(1));
  // "Code map " takes 9 characters, and the id is "map_" plus 32 hex digits, 36 in all, so this
  // cuts out the printed id and ties it to the stored payload.
  EXPECT_EQ(r.out.substr(9, 36), stored->payload["id"].get<std::string>());
}

TEST(TrustCommand, ScoresTheNewestSessionOnceAndThenPrintsTheStoredReport) {
  QuietHome home;
  // Nothing has been saved in this fresh home yet, so this must run before `verify` below. The
  // failure leaves standard output empty, so a caller that parses it never reads an error as a
  // report.
  const BinaryResult none = home.kelvane({"trust"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no saved sessions to score"), std::string::npos) << none.err;

  // `verify` records its passing run in a new session.
  const stdfs::path work = home.path() / "work";
  stdfs::create_directories(work);
  ASSERT_EQ(home.kelvane({"verify", "--command", "true"}, work).exit_code, 0);

  const BinaryResult first = home.kelvane({"trust"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const nlohmann::json report = nlohmann::json::parse(first.out);
  EXPECT_EQ(report["score"], "yellow");
  EXPECT_EQ(report["commands_run"], nlohmann::json::array({"true"}));
  EXPECT_EQ(report["verification_passed"], true);
  // Parsing would hide the layout, so the raw text is checked as well: these 21 characters fix the
  // two-space indent and `commands_run` as the first key.
  EXPECT_EQ(first.out.substr(0, 21), "{\n  \"commands_run\": [");
  EXPECT_NE(first.out.find("  \"files_changed\": [],\n"), std::string::npos);
  EXPECT_EQ(first.out.back(), '\n');

  const auto stored = home.state().artifacts().latest_agentic_artifact(std::string("trust_report"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Trust report");

  const BinaryResult second = home.kelvane({"trust"});
  // Equal text, byte for byte, shows that the second call prints what the first one stored instead
  // of scoring anew.
  EXPECT_EQ(second.out, first.out);
}

TEST(PrCommand, PackagesWithAnAdHocReportWhenNoneIsStored) {
  QuietHome home;
  const stdfs::path work = home.path() / "Work-Dir";
  stdfs::create_directories(work);
  // Both rounds share one home, so the second packages with an earlier package already stored. The
  // directory is never made a git repository, and `--commit` must still give the same result.
  for (const char* commit : {"", "--commit"}) {
    SCOPED_TRACE(commit);
    std::vector<std::string> args = {"pr", "package"};
    if (*commit != '\0') args.emplace_back(commit);
    const BinaryResult r = home.kelvane(args, work);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The match results point into r.out, so `r` has to stay alive and unchanged while `m` is
    // read.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("PR package (prpkg_[0-9a-f]{32}) at (.*)\n"))) << r.out;
    const stdfs::path file = m[2].str();
    EXPECT_EQ(file, home.data_dir() / "agentic" / "pr-packages" / m[1].str() / "PR_PACKAGE.md");
    const std::string text = testing::read_text(file);
    EXPECT_NE(text.find("# Work-Dir\n"), std::string::npos);
    EXPECT_NE(text.find("- none recorded\n"), std::string::npos);
    EXPECT_NE(text.find("No passing verification recorded\n"), std::string::npos);
    EXPECT_NE(text.find("Score: yellow\n"), std::string::npos);
    // The heading keeps the directory's own case, "Work-Dir", while the suggested title puts it in
    // lower case.
    EXPECT_NE(text.find("`Implement work-dir`\n"), std::string::npos);
  }
}

// The order matters: `verify` gives `trust` a session to score, and the stored report is what `pr
// package` then picks up. The score is yellow here as in the ad hoc case, so the verification text
// is what tells the two apart.
TEST(PrCommand, UsesTheStoredTrustReport) {
  QuietHome home;
  const stdfs::path work = home.path() / "work";
  stdfs::create_directories(work);
  ASSERT_EQ(home.kelvane({"verify", "--command", "true"}, work).exit_code, 0);
  ASSERT_EQ(home.kelvane({"trust"}).exit_code, 0);
  const BinaryResult r = home.kelvane({"pr", "package"}, work);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto stored = home.state().artifacts().latest_agentic_artifact(std::string("pr_package"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->payload["verification_summary"], "Verification passed");
  EXPECT_EQ(stored->payload["summary"], "0 changed file(s), trust yellow");
}

}  // namespace
}  // namespace kelvane::app
