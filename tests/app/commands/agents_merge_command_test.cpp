// End-to-end: `kelvane agents merge` and `kelvane agents undo` with the built
// binary, on a workstream recorded in the state database of a temporary home.
#include "app/commands/agents_merge_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "agentic/workstream_report.hpp"
#include "state/artifact_store.hpp"
#include "support/files.hpp"
#include "support/kelvane_home.hpp"

namespace kelvane::app {
namespace {

namespace stdfs = std::filesystem;

// The message comes first and the file names follow in parentheses, joined by a comma and a space.
TEST(AgentsMergeCommand, FormatsTheOutcome) {
  EXPECT_EQ(format_merge_outcome({"ag_1", "ws_1", {"src/lib.rs", "src/main.rs"}, "merged 2 file(s)"}),
            "merged 2 file(s) (src/lib.rs, src/main.rs)\n");
  // An empty file list still prints its parentheses.
  EXPECT_EQ(format_merge_outcome({"ag_1", "ws_1", {}, "merged 0 file(s)"}), "merged 0 file(s) ()\n");
}

TEST(AgentsMergeCommand, MergesAndUndoesARecordedWorkstream) {
  testing::KelvaneHome home;
  // The id has the full form, "ws_" and 32 hex digits, because it also names the workspace
  // directory below.
  const std::string id = "ws_0123456789abcdef0123456789abcdef";
  const stdfs::path source = home.path() / "proj";
  const stdfs::path workspace = home.data_dir() / "agentic" / "workspaces" / id;
  // The three writes set up both kinds of change: a.txt exists on both sides with different text,
  // and "b c.txt" exists only in the workspace. The space in that name must survive copying and
  // printing.
  testing::write_text(source / "a.txt", "old\n");
  testing::write_text(workspace / "a.txt", "new\n");
  testing::write_text(workspace / "b c.txt", "created\n");

  agentic::WorkstreamReport report;
  report.id = id;
  report.label = "worker-1";
  report.source_root = source;
  report.workspace_path = workspace;
  report.isolation = "temp_copy";
  report.status = "ready_to_merge";
  report.changed_files = {{"a.txt", "modified"}, {"b c.txt", "created"}};
  report.safe_to_merge = true;
  // The record goes straight into the state database, so the binary finds a finished workstream
  // without any agent having run.
  home.state().artifacts().record_agentic_artifact("workstream", "arun_1", "worker-1 ready_to_merge",
                                                   report.to_value());

  // Ids that name nothing, or hold path characters, name nothing.
  for (const std::string& bad : std::vector<std::string>{"ws_nothing", "../" + id, id + "/..", "a/b"}) {
    // Each id is tried with merge and with undo, since both take it from the command line. Two of
    // them wrap the real id in "..", so a lookup that resolved them as paths could reach an
    // existing directory.
    SCOPED_TRACE(bad);
    const auto missing = home.kelvane({"agents", "merge", bad});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("workstream '" + bad + "' not found"), std::string::npos) << missing.err;
    const auto no_undo = home.kelvane({"agents", "undo", bad});
    EXPECT_EQ(no_undo.exit_code, 1);
    EXPECT_EQ(no_undo.out, "");
    EXPECT_NE(no_undo.err.find("merge artifact '" + bad + "' not found"), std::string::npos) << no_undo.err;
  }
  // The refused calls must have left the source alone. This has to be checked before the real
  // merge changes the file.
  EXPECT_EQ(testing::read_text(source / "a.txt"), "old\n");

  const auto merged = home.kelvane({"agents", "merge", id});
  EXPECT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(merged.out, "merged 2 file(s) (a.txt, b c.txt)\n");
  EXPECT_EQ(testing::read_text(source / "a.txt"), "new\n");

  // No id is given, so undo has to find the merge just made by itself.
  const auto undone = home.kelvane({"agents", "undo"});
  EXPECT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(undone.out, "merge undone (a.txt, b c.txt)\n");
  EXPECT_EQ(testing::read_text(source / "a.txt"), "old\n");
  // A file that the merge created has no earlier text to restore, so undo removes it; a.txt gets
  // its old text back.
  EXPECT_FALSE(stdfs::exists(source / "b c.txt"));

  // An undo is not repeatable: the merge stays known but counts as used up, and the error says so.
  const auto again = home.kelvane({"agents", "undo"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("was already undone"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace kelvane::app
