// What the sweep keeps of earlier runs, and how a workstream whose run
// stopped before it finished reads, in scratch repositories and plain
// directories.
#include "agentic/workspace/stored_workstreams.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentic/agentic_fixture.hpp"
#include "agentic/merge/merge.hpp"
#include "agentic/workspace/workspace.hpp"
#include "fs/held_lock.hpp"
#include "state/artifact_store.hpp"
#include "state/state_transfer.hpp"
#include "support/errors.hpp"
#include "support/eventually.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {
namespace {

namespace stdfs = std::filesystem;

std::string sweep_test_id(char digit) { return "ws_" + std::string(32, digit); }

class SweepTest : public ::testing::Test {
 protected:
  SweepTest() { w_.make_repo("repo"); }

  state::LocalState state() const { return state::LocalState::open(w_.config().paths.state_db_path); }

  /// A workspace of `id` made from `dir` whose run has ended (its claim is
  /// gone), recorded as a workstream with `status` that started `age_days`
  /// ago.
  IsolatedWorkspace ended(const std::string& id, const char* dir, const std::string& status,
                          int age_days = 0) const {
    IsolatedWorkspace ws = create_isolated_workspace(w_.config(), w_.root() / dir, id);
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
    const bool running = status == "running";
    if (!running) payload["label"] = "worker-1";
    const std::string title = running ? "worker-1 running" : "worker-1 " + status;
    const std::string created = time::format_rfc3339(time::now_utc() - std::chrono::hours(24) * age_days);
    const std::string artifact_id = "ag_" + id.substr(3);
    state().artifacts().import_agentic_artifact(artifact_id, "workstream", "arun_x", title, payload, created,
                                                created);
    return *state().artifacts().get_agentic_artifact(artifact_id);
  }

  /// A workspace of `id` made from `dir` in which the worker created
  /// "feature.txt", its run ended, and its whole report stored with
  /// `status` as if it started `age_days` ago.
  IsolatedWorkspace reported(const std::string& id, const char* dir, const std::string& status,
                             int age_days = 0) const {
    IsolatedWorkspace ws = create_isolated_workspace(w_.config(), w_.root() / dir, id);
    ws.claim.reset();
    testing::write_text(ws.path / "feature.txt", "feature\n");
    WorkstreamReport report;
    report.id = id;
    report.label = "worker-1";
    report.source_root = ws.source_root;
    report.workspace_path = ws.path;
    report.isolation = ws.isolation;
    report.status = status;
    report.summary = "1 changed file, 1 verification run";
    report.changed_files = {{"feature.txt", "created"}};
    report.safe_to_merge = status == "ready_to_merge";
    if (!report.safe_to_merge) report.risk_reasons = {"verification did not pass"};
    const std::string created = time::format_rfc3339(time::now_utc() - std::chrono::hours(24) * age_days);
    state().artifacts().import_agentic_artifact("ag_" + id.substr(3), "workstream", "arun_x",
                                                "worker-1 " + status, report.to_value(), created, created);
    return ws;
  }

  WorkstreamReport stored_report(const std::string& id) const {
    return WorkstreamReport::deserialize(
        state().artifacts().find_agentic_artifact_by_payload_id("workstream", id)->payload);
  }

  std::size_t merges() const { return state().artifacts().list_agentic_artifacts("merge", 200).size(); }

  bool has_branch(const std::string& id) const {
    return w_.git("repo", {"branch", "--list", worktree_branch(id)}) != "";
  }

  test::AgenticWorld w_;
};

// True while a flock request waits for the file at `path`: the kernel
// lists each waiter in /proc/locks after the lock it waits for, with "->".
bool someone_waits_for_flock(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// A run that stores its workstream as ready to merge and lets go of the
// workspace after the sweep's first look at the record (still running then)
// and before the sweep claims it keeps its workspace for the merge.
TEST_F(SweepTest, AWorkstreamStoredReadyAfterTheSweepsFirstLookKeepsItsWorkspace) {
  const std::string id = sweep_test_id('d');
  IsolatedWorkspace ws = create_isolated_workspace(w_.config(), w_.root() / "repo", id);
  const state::AgenticArtifactRecord running = record(id, "running", ws.path);
  // A claim half made holds the sweep's turn back, between its first look
  // at each workspace's record and its claim of the workspace.
  const stdfs::path claims = w_.workspaces().parent_path() / "workspaces.lock";
  std::optional<fs::HeldLock> claiming = fs::HeldLock::acquire(claims, fs::HeldLock::Kind::Shared);
  std::thread sweep([&] { cleanup_stale_workspaces(w_.config()); });
  EXPECT_TRUE(testing::eventually([&] { return someone_waits_for_flock(claims); }));

  nlohmann::json ready = running.payload;
  ready["status"] = "ready_to_merge";
  ready["label"] = "worker-1";
  state().artifacts().update_agentic_artifact_payload(running.id, "worker-1 ready_to_merge", ready);
  ws.claim.reset();  // the run ends, keeping its workspace
  claiming.reset();
  sweep.join();

  EXPECT_TRUE(stdfs::exists(ws.path));
  EXPECT_TRUE(has_branch(id));
  EXPECT_EQ(state().artifacts().find_agentic_artifact_by_payload_id("workstream", id)->payload["status"],
            "ready_to_merge");
}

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
  for (const Case& c : cases) (void)ended(sweep_test_id(c.digit), c.dir, c.status, c.age_days);
  const std::string unrecorded = sweep_test_id('b');
  create_isolated_workspace(w_.config(), w_.root() / "repo", unrecorded).claim.reset();
  const std::string live = sweep_test_id('c');
  const IsolatedWorkspace running = create_isolated_workspace(w_.config(), w_.root() / "repo", live);
  (void)record(live, "running", running.path);

  cleanup_stale_workspaces(w_.config());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = sweep_test_id(c.digit);
    EXPECT_EQ(stdfs::exists(w_.workspaces() / id), c.kept);
    if (std::string(c.dir) == "repo") {
      EXPECT_EQ(has_branch(id), c.kept);
    }
  }
  // A copy's record of what it started from goes with the copy.
  EXPECT_TRUE(stdfs::exists(copy_base_path(w_.workspaces() / sweep_test_id('3'))));
  EXPECT_FALSE(stdfs::exists(copy_base_path(w_.workspaces() / sweep_test_id('9'))));
  // A claimed workspace stays, whatever its record says; one whose record
  // is gone does not, once nothing claims it.
  EXPECT_TRUE(stdfs::exists(running.path / "README.md"));
  EXPECT_TRUE(has_branch(live));
  EXPECT_FALSE(stdfs::exists(w_.workspaces() / unrecorded));
  EXPECT_FALSE(has_branch(unrecorded));
  EXPECT_EQ(w_.read("repo/README.md"), "hello\n");

  // The killed run's workstream is stored as failed; the live one is not.
  const auto killed =
      state().artifacts().find_agentic_artifact_by_payload_id("workstream", sweep_test_id('a'));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->title, "worker-1 failed");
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
  const std::string stopped = sweep_test_id('1');
  const state::AgenticArtifactRecord row = record(stopped, "running", w_.workspaces() / stopped);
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
  EXPECT_TRUE(remove_unclaimed_workspace(w_.workspaces(), kept));
  EXPECT_FALSE(stdfs::exists(ws.path));
  EXPECT_FALSE(has_branch(kept));
  EXPECT_EQ(w_.git("repo", {"worktree", "list", "--porcelain"}).find("worktree ", 1), std::string::npos);

  const std::string live = sweep_test_id('2');
  const IsolatedWorkspace running = create_isolated_workspace(w_.config(), w_.root() / "repo", live);
  EXPECT_FALSE(remove_unclaimed_workspace(w_.workspaces(), live));
  EXPECT_TRUE(stdfs::exists(running.path / "README.md"));
  EXPECT_TRUE(has_branch(live));
}

// A workspace the sweep removed for its age left its record
// "ready_to_merge": the next merge failed with "copy ... No such file or
// directory".
TEST_F(SweepTest, AWorkstreamWhoseWorkspaceWentForItsAgeIsNoLongerOffered) {
  w_.write("plain/a.txt", "a\n");
  const std::string ready = sweep_test_id('1');
  const std::string review = sweep_test_id('2');
  const std::string fresh = sweep_test_id('3');
  (void)reported(ready, "repo", "ready_to_merge", 15);
  (void)reported(review, "plain", "needs_review", 20);
  const IsolatedWorkspace kept = reported(fresh, "repo", "ready_to_merge", 1);

  cleanup_stale_workspaces(w_.config());

  for (const std::string& id : {ready, review}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(stdfs::exists(w_.workspaces() / id));
    const auto row = state().artifacts().find_agentic_artifact_by_payload_id("workstream", id);
    EXPECT_EQ(row->title, "worker-1 cancelled");
    const WorkstreamReport report = stored_report(id);
    EXPECT_EQ(report.status, "cancelled");
    EXPECT_FALSE(report.safe_to_merge);
    ASSERT_FALSE(report.risk_reasons.empty());
    EXPECT_EQ(report.risk_reasons.back(), "the workspace was removed after 14 days without a merge");
    EXPECT_EQ(report.changed_files.size(), 1u);  // the rest of the report stays
  }
  EXPECT_FALSE(has_branch(ready));
  const Error refused = testing::error_of([&] { (void)merge_workstream_by_id(state(), ready); });
  EXPECT_EQ(refused.full_text(), "workstream " + ready +
                                     " is not marked safe to merge: the workspace was removed after 14 days "
                                     "without a merge");
  EXPECT_FALSE(stdfs::exists(w_.root() / "repo" / "feature.txt"));
  EXPECT_EQ(merges(), 0u);

  // A younger one stays as it was, and merges.
  EXPECT_TRUE(stdfs::exists(kept.path / "feature.txt"));
  EXPECT_EQ(stored_report(fresh).status, "ready_to_merge");
  EXPECT_EQ(merge_workstream_by_id(state(), fresh).summary, "merged 1 file(s)");
}

// However a workspace went (by hand, or by a sweep of an older version), a
// merge of its workstream is refused, by name, before anything is written.
TEST_F(SweepTest, AMergeWhoseWorkspaceIsGoneIsRefusedBeforeAnythingIsWritten) {
  w_.write("plain/a.txt", "a\n");
  for (const char* dir : {"repo", "plain"}) {
    SCOPED_TRACE(dir);
    const std::string id = sweep_test_id(std::string(dir) == "repo" ? '1' : '2');
    const IsolatedWorkspace ws = reported(id, dir, "ready_to_merge");
    ASSERT_TRUE(remove_unclaimed_workspace(w_.workspaces(), id));
    const Error refused = testing::error_of([&] { (void)merge_workstream_by_id(state(), id); });
    EXPECT_EQ(refused.full_text(), "workstream " + id + " cannot be merged: its workspace " +
                                       ws.path.string() + " no longer exists");
    EXPECT_FALSE(stdfs::exists(w_.root() / dir / "feature.txt"));
  }
  EXPECT_EQ(merges(), 0u);
  EXPECT_FALSE(stdfs::exists(w_.root() / "data" / "agentic" / "merges"));
}

// A merged workstream shows as merged, and an undone one as mergeable
// again: its workspace stays through the sweep for the next merge, unless
// it went with the merge, and then the workstream is no longer offered.
TEST_F(SweepTest, AnUndoneMergeKeepsItsWorkspaceOrIsNoLongerOffered) {
  const std::string id = sweep_test_id('1');
  const IsolatedWorkspace ws = reported(id, "repo", "ready_to_merge");
  const MergeOutcome merged = merge_workstream_by_id(state(), id);
  EXPECT_EQ(stored_report(id).status, "merged");
  (void)undo_merge_by_id(state(), merged.artifact_id);
  EXPECT_EQ(stored_report(id).status, "ready_to_merge");
  cleanup_stale_workspaces(w_.config());
  EXPECT_TRUE(stdfs::exists(ws.path / "feature.txt"));
  EXPECT_TRUE(has_branch(id));

  // Merged again; this time the sweep takes the merged workspace, so the
  // undo cannot make the workstream mergeable again.
  const MergeOutcome again = merge_workstream_by_id(state(), id);
  EXPECT_EQ(w_.read("repo/feature.txt"), "feature\n");
  cleanup_stale_workspaces(w_.config());
  EXPECT_FALSE(stdfs::exists(ws.path));
  EXPECT_EQ(stored_report(id).status, "merged");
  EXPECT_EQ(undo_merge_by_id(state(), again.artifact_id).summary, "merge undone");
  EXPECT_FALSE(stdfs::exists(w_.root() / "repo" / "feature.txt"));
  const WorkstreamReport undone = stored_report(id);
  EXPECT_EQ(undone.status, "cancelled");
  EXPECT_FALSE(undone.safe_to_merge);
  EXPECT_FALSE(undone.merge_artifact_id);
  EXPECT_EQ(undone.risk_reasons, std::vector<std::string>{"the workspace was removed after the merge"});
  const Error refused = testing::error_of([&] { (void)merge_workstream_by_id(state(), id); });
  EXPECT_EQ(refused.full_text(),
            "workstream " + id + " is not marked safe to merge: the workspace was removed after the merge");
}

// An imported record with the id of a kept workstream, marked cancelled,
// failed or merged and dated later, made the next run's sweep remove the
// user's workspace: the sweep judged by the newest record of that id.
TEST_F(SweepTest, AnImportedRecordNeverDecidesWhatBecomesOfALocalWorkspace) {
  const std::vector<std::pair<std::string, char>> cases = {
      {"cancelled", '1'}, {"failed", '2'}, {"merged", '3'}, {"running", '4'}};
  for (const auto& [status, digit] : cases) {
    SCOPED_TRACE(status);
    const std::string id = sweep_test_id(digit);
    const IsolatedWorkspace ws = reported(id, "repo", "ready_to_merge");
    const nlohmann::json payload = {{"id", id},
                                    {"label", "worker-1"},
                                    {"source_root", (w_.root() / "repo").string()},
                                    {"status", status},
                                    {"workspace_path", ws.path.string()}};
    const nlohmann::json item = {
        {"id", "ag_imported_" + status},       {"kind", "workstream"}, {"scope", "arun_elsewhere"},
        {"title", "worker-1 " + status},       {"payload", payload},   {"created_at", "2099-01-01T00:00:00Z"},
        {"updated_at", "2099-01-01T00:00:00Z"}};
    state().transfer().import_all({{"version", 1}, {"artifacts", {item}}}, {});

    cleanup_stale_workspaces(w_.config());

    EXPECT_TRUE(stdfs::exists(ws.path / "feature.txt"));
    EXPECT_TRUE(has_branch(id));
    const auto local = state().artifacts().find_agentic_artifact_by_payload_id("workstream", id,
                                                                               state::ArtifactOrigin::Local);
    ASSERT_TRUE(local);
    EXPECT_EQ(stored_workstream_status(local->payload), "ready_to_merge");
    // Kept as history, as it came.
    EXPECT_EQ(state().artifacts().get_agentic_artifact("ag_imported_" + status)->payload, payload);
  }
}

// A worktree directory that the user removed by hand (and perhaps pruned
// from git's books) left its "kelvane-" branch for good: the sweep only
// looked at the directories that are there.
TEST_F(SweepTest, TheBranchOfAWorkspaceRemovedByHandGoesWithTheSweep) {
  const struct {
    char digit;
    const char* status;
    bool pruned;
  } cases[] = {{'1', "cancelled", false}, {'2', "ready_to_merge", false}, {'3', "needs_review", true}};
  for (const auto& c : cases) {
    const IsolatedWorkspace ws = ended(sweep_test_id(c.digit), "repo", c.status);
    stdfs::remove_all(ws.path);
    if (c.pruned) w_.git("repo", {"worktree", "prune"});
  }
  // A run that is making its workspace right now keeps its branch.
  const std::string making = sweep_test_id('4');
  const IsolatedWorkspace ws = create_isolated_workspace(w_.config(), w_.root() / "repo", making);
  (void)record(making, "running", ws.path);
  stdfs::remove_all(ws.path);

  cleanup_stale_workspaces(w_.config());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_FALSE(has_branch(sweep_test_id(c.digit)));
  }
  EXPECT_TRUE(has_branch(making));
  EXPECT_EQ(w_.git("repo", {"worktree", "list", "--porcelain"}).find(sweep_test_id('1')), std::string::npos);
  EXPECT_EQ(w_.read("repo/README.md"), "hello\n");
}

}  // namespace
}  // namespace kelvane::agentic
