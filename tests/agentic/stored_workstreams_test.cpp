// What the sweep keeps of earlier runs, and how a workstream whose run
// stopped before it finished reads, in scratch repositories and plain
// directories.
#include "agentic/stored_workstreams.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "agentic/agentic_fixture.hpp"
#include "agentic/merge.hpp"
#include "agentic/workspace.hpp"
#include "state/artifact_store.hpp"
#include "support/errors.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {
namespace {

namespace stdfs = std::filesystem;

// Repeats one hex digit 32 times after the prefix, so '1' gives `ws_111...1`. Cases that use
// different digits can't collide.
std::string sweep_test_id(char digit) { return "ws_" + std::string(32, digit); }

// Gives each test a fresh repository named "repo", and helpers that put workspaces and database
// records into chosen states. A workspace's claim and its record are set separately, because the
// tests turn on how the two combine.
class SweepTest : public ::testing::Test {
 protected:
  SweepTest() { w_.make_repo("repo"); }

  // Opens the database again at each call, so a check reads what was stored, not an object left
  // from the setup.
  state::LocalState state() const { return state::LocalState::open(w_.config().paths.state_db_path); }

  /// A workspace of `id` made from `dir` whose run has ended (its claim is
  /// gone), recorded as a workstream with `status` that started `age_days`
  /// ago.
  IsolatedWorkspace ended(const std::string& id, const char* dir, const std::string& status,
                          int age_days = 0) const {
    IsolatedWorkspace ws = create_isolated_workspace(w_.config(), w_.root() / dir, id);
    // Letting go of the claim is what marks the run as over; while it is held, the sweep leaves
    // the workspace alone whatever the status says.
    ws.claim.reset();
    record(id, status, ws.path, age_days);
    return ws;
  }

  /// A "workstream" record of `id`: a report-like payload, or the small
  /// payload of a running workstream.
  state::AgenticArtifactRecord record(const std::string& id, const std::string& status,
                                      const stdfs::path& workspace, int age_days = 0) const {
    nlohmann::json payload = {{"id", id},
                              {"source_root", (w_.root() / "repo").string()},
                              {"status", status},
                              {"workspace_path", workspace.string()}};
    // A running payload has no label. The title is then the one place in the record where
    // "worker-1" appears, and the failed report is later expected to carry that label.
    const bool running = status == "running";
    if (!running) payload["label"] = "worker-1";
    const std::string title = running ? "worker-1 running" : "worker-1 " + status;
    // Backdates the record: an age of 15 days gives a start 360 hours before now.
    const std::string created = time::format_rfc3339(time::now_utc() - std::chrono::hours(24) * age_days);
    // Drops the `ws_` prefix, so `ws_111...` is stored under `ag_111...`. The row id and the
    // workstream id therefore differ, and lookups by either can be told apart.
    const std::string artifact_id = "ag_" + id.substr(3);
    state().artifacts().import_agentic_artifact(artifact_id, "workstream", "arun_x", title, payload, created,
                                                created);
    return *state().artifacts().get_agentic_artifact(artifact_id);
  }

  // `git branch --list` prints nothing when no branch matches, so any output means the branch
  // exists.
  bool has_branch(const std::string& id) const {
    return w_.git("repo", {"branch", "--list", worktree_branch(id)}) != "";
  }

  test::AgenticWorld w_;
};

TEST_F(SweepTest, KeepsOnlyWhatALaterMergeMayNeed) {
  w_.write("plain/a.txt", "a\n");
  struct Case {
    const char* name;
    char digit;
    const char* dir;
    std::string status;
    int age_days;
    bool kept;
  };
  // Status and age decide together. A review 13 days old is kept while a ready one of 15 days
  // goes, which puts the age limit between the two. Workspaces made from "plain" follow the same
  // status rule as those made from the repository.
  const std::vector<Case> cases = {
      {"ready to merge", '1', "repo", "ready_to_merge", 0, true},
      {"needs review", '2', "repo", "needs_review", 13, true},
      {"a copy that needs review", '3', "plain", "needs_review", 0, true},
      {"merged", '4', "repo", "merged", 0, false},
      {"cancelled", '5', "repo", "cancelled", 0, false},
      {"failed", '6', "repo", "failed", 0, false},
      {"no changes", '7', "repo", "no_changes", 0, false},
      {"ready, but started 15 days ago", '8', "repo", "ready_to_merge", 15, false},
      {"a copy, merged", '9', "plain", "merged", 0, false},
      {"its run was killed", 'a', "repo", "running", 0, false},
  };
  // Every workspace is set up before the single sweep, so one call has to sort them all.
  for (const Case& c : cases) (void)ended(sweep_test_id(c.digit), c.dir, c.status, c.age_days);
  const std::string unrecorded = sweep_test_id('b');
  // Made and released at once with no record written, so the sweep finds a directory that the
  // database knows nothing about.
  create_isolated_workspace(w_.config(), w_.root() / "repo", unrecorded).claim.reset();
  const std::string live = sweep_test_id('c');
  // The returned object must stay in scope: it holds the claim that protects this workspace during
  // the sweep.
  const IsolatedWorkspace running = create_isolated_workspace(w_.config(), w_.root() / "repo", live);
  (void)record(live, "running", running.path);

  cleanup_stale_workspaces(w_.config());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = sweep_test_id(c.digit);
    EXPECT_EQ(stdfs::exists(w_.workspaces() / id), c.kept);
    // A workspace made from the plain directory has no branch to look for.
    if (std::string(c.dir) == "repo") {
      EXPECT_EQ(has_branch(id), c.kept);
    }
  }
  // A claimed workspace stays, whatever its record says; one whose record
  // is gone does not, once nothing claims it.
  EXPECT_TRUE(stdfs::exists(running.path / "README.md"));
  EXPECT_TRUE(has_branch(live));
  EXPECT_FALSE(stdfs::exists(w_.workspaces() / unrecorded));
  EXPECT_FALSE(has_branch(unrecorded));
  // The source repository's own checkout must survive the removal of the worktrees made from it.
  EXPECT_EQ(w_.read("repo/README.md"), "hello\n");

  // The killed run's workstream is stored as failed; the live one is not.
  const auto killed =
      state().artifacts().find_agentic_artifact_by_payload_id("workstream", sweep_test_id('a'));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->title, "worker-1 failed");
  // Deserializing needs a full report, so this also shows that the small running payload was
  // replaced and not just given a new status.
  const WorkstreamReport report = WorkstreamReport::deserialize(killed->payload);
  EXPECT_EQ(report.status, "failed");
  EXPECT_EQ(report.label, "worker-1");
  EXPECT_FALSE(report.safe_to_merge);
  EXPECT_EQ(report.risk_reasons, std::vector<std::string>{"the run stopped before the workstream finished"});
  EXPECT_EQ(stored_workstream_status(
                state().artifacts().find_agentic_artifact_by_payload_id("workstream", live)->payload),
            "running");
}

// A killed run left its workstream "running", with the small payload that
// is no report: merging it failed with "missing field `label`".
TEST_F(SweepTest, AWorkstreamWhoseRunStoppedRefusesAMergeCleanly) {
  // No workspace is created here. The record names a path that doesn't exist, so nothing can hold
  // a claim on it.
  const std::string stopped = sweep_test_id('1');
  const state::AgenticArtifactRecord row = record(stopped, "running", w_.workspaces() / stopped);
  // A merge accepts the workstream id or the row id, and the message names the workstream id in
  // both cases. The second pass meets the record after the first merge attempt has already handled
  // it.
  for (const std::string& id : {stopped, row.id}) {
    SCOPED_TRACE(id);
    const Error e = testing::error_of([&] { (void)merge_workstream_by_id(state(), id); });
    EXPECT_EQ(e.full_text(),
              "workstream " + stopped +
                  " is not marked safe to merge: the run stopped before the workstream finished");
  }
  EXPECT_EQ(state().artifacts().get_agentic_artifact(row.id)->title, "worker-1 failed");

  // One that a run still works on is not touched.
  const std::string live = sweep_test_id('2');
  // The record has the same status and payload shape as the stopped one; the claim held by
  // `running` is what changes the answer.
  const IsolatedWorkspace running = create_isolated_workspace(w_.config(), w_.root() / "repo", live);
  const state::AgenticArtifactRecord live_row = record(live, "running", running.path);
  const Error e = testing::error_of([&] { (void)merge_workstream_by_id(state(), live); });
  EXPECT_EQ(e.full_text(),
            "workstream " + live + " is not marked safe to merge: the workstream is still running");
  EXPECT_EQ(state().artifacts().get_agentic_artifact(live_row.id)->title, "worker-1 running");
}

TEST_F(SweepTest, RemovingAKeptWorkspaceTakesItsWorktreeAndBranchButSparesAClaimedOne) {
  const std::string kept = sweep_test_id('1');
  const IsolatedWorkspace ws = ended(kept, "repo", "ready_to_merge");
  // The result tells whether the workspace was removed: true here, false below where a claim is
  // still held.
  EXPECT_TRUE(remove_unclaimed_workspace(w_.workspaces(), kept));
  EXPECT_FALSE(stdfs::exists(ws.path));
  EXPECT_FALSE(has_branch(kept));
  // In porcelain output each entry starts with "worktree ", and the main checkout's entry is at
  // offset 0. Searching from offset 1 would find a second entry, so npos means that just the main
  // checkout is left.
  EXPECT_EQ(w_.git("repo", {"worktree", "list", "--porcelain"}).find("worktree ", 1), std::string::npos);

  const std::string live = sweep_test_id('2');
  const IsolatedWorkspace running = create_isolated_workspace(w_.config(), w_.root() / "repo", live);
  EXPECT_FALSE(remove_unclaimed_workspace(w_.workspaces(), live));
  EXPECT_TRUE(stdfs::exists(running.path / "README.md"));
  EXPECT_TRUE(has_branch(live));
}

}  // namespace
}  // namespace kelvane::agentic
