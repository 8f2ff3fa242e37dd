// Whole agentic runs in-process against the stand-in model.
#include "agentic/run_agentic.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agentic/agentic_run_fixture.hpp"
#include "agentic/merge/merge.hpp"
#include "controller/runtime_event.hpp"
#include "ids/ids.hpp"
#include "state/artifact_store.hpp"
#include "support/errors.hpp"

namespace kelvane::agentic {
namespace {

using E = session::SessionEvent;

// The limit is clamped to the range 1 to 3: 0 still gives one worker, and 8 gives three, one for
// each strategy.
TEST(WorkerPrompts, TheLimitPicksOneToThreeStrategiesInOrder) {
  EXPECT_EQ(worker_count(0), 1u);
  EXPECT_EQ(worker_count(1), 1u);
  EXPECT_EQ(worker_count(2), 2u);
  EXPECT_EQ(worker_count(3), 3u);
  EXPECT_EQ(worker_count(8), 3u);
  // The task holds a line break to show that it is appended verbatim after the strategy text.
  const std::vector<std::string> prompts = worker_prompts("Fix it.\nNow.", 8);
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0],
            "Implement the requested task completely. Prefer the smallest safe patch and run relevant "
            "verification.\n\nTask:\nFix it.\nNow.");
  // Comparing find() with 0 requires the strategy to open the prompt. The phrase
  // "verification-first" is also what later tests search for to recognise the second worker's
  // requests.
  EXPECT_EQ(
      prompts[1].find("Take a verification-first path: inspect likely failure points, make the fix, and "
                      "leave the workspace verified.\n\nTask:\n"),
      0u);
  EXPECT_EQ(
      prompts[2].find("Take an alternate implementation path focused on robustness, edge cases, and clean "
                      "integration with existing patterns.\n\nTask:\n"),
      0u);
  EXPECT_EQ(worker_prompts("t", 1).size(), 1u);

  // One error text fills both the summary and the single risk reason. There is no session to name,
  // and start and completion share one timestamp.
  const WorkstreamReport failed = failed_workstream_report("/src", "boom");
  EXPECT_EQ(failed.label, "failed-worker");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.isolation, "failed");
  EXPECT_EQ(failed.workspace_path, "/src");
  EXPECT_EQ(failed.risk_reasons, std::vector<std::string>{"boom"});
  EXPECT_EQ(failed.summary, "boom");
  EXPECT_TRUE(failed.session_id.empty());
  EXPECT_EQ(failed.started_at, failed.completed_at);
}

// Runs the agentic flow inside the fixture's source repository on behalf of a caller session. A
// test sets up the service's replies and the settings, calls run(), then checks the report against
// the stored artifacts, the caller's events and the git tree.
class RunAgenticTest : public ::testing::Test, protected fixture::AgenticFixture {
 protected:
  RunAgenticTest()
      : caller_(store().create_session({.cwd = source(), .model = "m1", .api_base_url = svc().base_url()})) {}

  // The config is taken by value, so a test can pass settings() directly or a copy it has changed.
  // Without a sender the run goes ahead with no progress channel.
  AgenticRunReport run(config::RuntimeConfig cfg,
                       std::optional<controller::RuntimeEventSender> events = std::nullopt) {
    return run_agentic(AgenticRunInputs{.config = cfg,
                                        .store = store(),
                                        .task = "Add the feature.",
                                        .session = caller_,
                                        .events = std::move(events),
                                        .workspaces = workspaces_});
  }

  // Reloads the session's events on each call and keeps their order, so tests can rely on front()
  // and back() for sequence.
  std::vector<E> caller_events(std::string_view kind) const {
    std::vector<E> found;
    for (const auto& event : caller_.load_events()) {
      if (event.kind_name() == kind) found.push_back(event);
    }
    return found;
  }

  session::SessionHandle caller_;
  // Shared with the run, so that a test can still list the workspaces it created after run_agentic
  // has returned, even those whose directories are gone.
  std::shared_ptr<RunWorkspaces> workspaces_ = std::make_shared<RunWorkspaces>();
};

TEST_F(RunAgenticTest, AFailingWorkerKeepsItsPlaceAndTheRunGoesOn) {
  // The second strategy's requests are refused by the service.
  svc().reset("POST", "/v1/chat/completions");
  // The reply is chosen by the prompt text and not by arrival order, so the second worker is the
  // one that fails however the requests interleave.
  svc().on("POST", "/v1/chat/completions").handle([](const kelvane::testing::RecordedRequest& request) {
    if (request.body.find("verification-first") != std::string::npos) {
      return kelvane::testing::Reply::json(400, R"({"error":{"message":"refused"}})");
    }
    return fixture::hosted::answer("Nothing to do.");
  });
  config::RuntimeConfig cfg = settings();
  cfg.parallel_agent_limit = 3;
  const AgenticRunReport report = run(cfg);
  // Reports stand in strategy order, so the failed worker holds index 1 between worker-1 and
  // worker-3 instead of being dropped or moved to the end.
  ASSERT_EQ(report.workstreams.size(), 3u);
  EXPECT_EQ(report.workstreams[0].label, "worker-1");
  EXPECT_EQ(report.workstreams[1].label, "failed-worker");
  EXPECT_EQ(report.workstreams[1].status, "failed");
  // A failed report points at the source directory, not at the worker's worktree. Cleanup
  // therefore cannot rely on this path to find what to remove.
  EXPECT_EQ(report.workstreams[1].workspace_path, source());
  ASSERT_EQ(report.workstreams[1].risk_reasons.size(), 1u);
  EXPECT_EQ(report.workstreams[1].summary, report.workstreams[1].risk_reasons[0]);
  EXPECT_EQ(report.workstreams[2].label, "worker-3");
  // One failure does not abort the run: it ends in review with nothing merged, yet still produces
  // a PR package.
  EXPECT_EQ(report.status, "completed_needs_review");
  EXPECT_FALSE(report.merged_workstream_id);
  EXPECT_TRUE(report.pr_package_id);
  EXPECT_EQ(report.prompt, "Add the feature.");
  EXPECT_EQ(report.cwd, source());

  // The run's workspaces were all told. None is kept: two made no
  // changes, and the failed worker's, which its report does not name, goes
  // with its worktree and branch too.
  EXPECT_EQ(workspaces_->list().size(), 3u);
  for (const auto& ws : workspaces_->list()) EXPECT_FALSE(std::filesystem::exists(ws.path)) << ws.path;
  EXPECT_EQ(tree().git(source(), {"branch", "--list", "kelvane-*"}), "");
  // The porcelain listing opens with the main worktree at offset 0. Searching from 1 skips that
  // entry, so a hit would mean a linked worktree was left behind.
  EXPECT_EQ(tree().git(source(), {"worktree", "list", "--porcelain"}).find("worktree ", 1),
            std::string::npos);
  // The failed worker's own workstream is stored as failed, with its error,
  // under the id its report carries; one record per worker.
  const state::LocalState state = state::LocalState::open(cfg.paths.state_db_path);
  // Counted apart from the id set, because a set would hide a second failed record stored under
  // the same id.
  std::size_t failed = 0;
  std::set<std::string> stored_ids;
  for (const auto& stored : state.artifacts().list_agentic_artifacts(std::string("workstream"), 10)) {
    stored_ids.insert(stored.payload["id"].get<std::string>());
    if (stored.payload["status"] != "failed") continue;
    ++failed;
    // The stored title keeps the worker's number, while the report's label is the generic
    // "failed-worker". The shared id ties the two together.
    EXPECT_EQ(stored.title, "worker-2 failed");
    EXPECT_EQ(stored.payload["id"], report.workstreams[1].id);
    EXPECT_EQ(stored.payload["risk_reasons"], nlohmann::json::array({report.workstreams[1].summary}));
  }
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(stored_ids, (std::set<std::string>{report.workstreams[0].id, report.workstreams[1].id,
                                               report.workstreams[2].id}));

  const auto created = caller_events("agentic_artifact_created");
  // The caller's session hears of two artifacts, the trust report first and the run report after
  // it.
  ASSERT_EQ(created.size(), 2u);
  const auto& trust = std::get<E::AgenticArtifactCreated>(created[0].value);
  EXPECT_EQ(trust.artifact_kind, "trust_report");
  EXPECT_EQ(trust.title, "Agentic trust report");
  EXPECT_EQ(trust.summary, "score " + report.trust_report.score);
  const auto& stored = std::get<E::AgenticArtifactCreated>(created[1].value);
  EXPECT_EQ(stored.artifact_kind, "run_report");
  EXPECT_EQ(stored.title, "Agentic run");
  EXPECT_EQ(stored.summary, "completed_needs_review");
  const auto record =
      state::LocalState::open(cfg.paths.state_db_path).artifacts().get_agentic_artifact(stored.artifact_id);
  ASSERT_TRUE(record);
  // The run report is filed under the caller's session id, whereas workstream records are filed
  // under the run's id.
  EXPECT_EQ(record->scope, caller_.snapshot().id);
  EXPECT_EQ(record->payload["id"], report.id);
}

// A worker that fails before it has stored its workstream (here: no
// workspace can be made) is still named by the id it announced, and stored
// once, as failed, under that id.
TEST_F(RunAgenticTest, AWorkerThatFailedBeforeStoringAnythingIsStoredOnceUnderItsOwnId) {
  // A plain file now occupies the path where the workspaces directory belongs, so no worker can
  // create its workspace below it.
  kelvane::testing::write_text(workspaces_dir(), "not a directory\n");
  config::RuntimeConfig cfg = settings();
  cfg.parallel_agent_limit = 2;
  const AgenticRunReport report = run(cfg);
  ASSERT_EQ(report.workstreams.size(), 2u);
  // A set, since one workstream may be announced by several updates; what matters is which ids
  // occur.
  std::set<std::string> announced;
  for (const E& event : caller_events("agentic_workstream_updated")) {
    announced.insert(std::get<E::AgenticWorkstreamUpdated>(event.value).workstream_id);
  }
  std::set<std::string> reported;
  for (const WorkstreamReport& ws : report.workstreams) {
    EXPECT_EQ(ws.label, "failed-worker");
    EXPECT_EQ(ws.status, "failed");
    EXPECT_EQ(ws.workspace_path, source());
    reported.insert(ws.id);
  }
  EXPECT_EQ(reported.size(), 2u);
  // Equality in both directions: no report carries an id that was not announced, and no announced
  // workstream is missing from the report.
  EXPECT_EQ(announced, reported);

  const state::LocalState state = state::LocalState::open(cfg.paths.state_db_path);
  const auto stored = state.artifacts().list_agentic_artifacts(std::string("workstream"), 10);
  // Two workers, two records. A failure path that added a fresh row instead of using the worker's
  // own id would raise this count.
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t i = 0; i < report.workstreams.size(); ++i) {
    const WorkstreamReport& ws = report.workstreams[i];
    SCOPED_TRACE(ws.id);
    // Looked up by the id inside the payload, which is the workstream's own id and not the id of
    // the artifact row.
    const auto record = state.artifacts().find_agentic_artifact_by_payload_id("workstream", ws.id);
    ASSERT_TRUE(record);
    // The worker number is the report's position plus one, so index 0 must be titled "worker-1
    // failed".
    EXPECT_EQ(record->title, "worker-" + std::to_string(i + 1) + " failed");
    EXPECT_EQ(record->scope, report.id);
    // Reading the payload back through deserialize shows that a failed record is complete enough
    // to be loaded as a report, and that it can't pass for one that is safe to merge.
    const WorkstreamReport read = WorkstreamReport::deserialize(record->payload);
    EXPECT_EQ(read.status, "failed");
    EXPECT_FALSE(read.safe_to_merge);
    EXPECT_EQ(read.risk_reasons, ws.risk_reasons);
  }
}

TEST_F(RunAgenticTest, AutoMergeTakesOnlyTheFirstSafeWorkstream) {
  // A test target that succeeds gives verification something to pass. It has to be committed,
  // because a git worktree is checked out from a commit and would not contain an uncommitted
  // Makefile.
  write_source("Makefile", "test:\n\t@true\n");
  commit("passing tests");
  config::RuntimeConfig cfg = settings();
  cfg.parallel_agent_limit = 2;
  cfg.auto_merge_safe = true;
  const AgenticRunReport report = run(cfg);
  ASSERT_EQ(report.workstreams.size(), 2u);
  const WorkstreamReport& first = report.workstreams[0];
  // Asserted before the merge checks, so that a failed verification shows its risk reasons here
  // and not as a puzzling status mismatch below.
  ASSERT_TRUE(first.safe_to_merge) << ::testing::PrintToString(first.risk_reasons);
  EXPECT_EQ(report.status, "merged");
  EXPECT_EQ(report.merged_workstream_id, first.id);
  EXPECT_EQ(first.status, "merged");
  EXPECT_TRUE(first.merge_artifact_id);
  // Both workers end up with a feature.txt. Once the first is merged, the second keeps its ready
  // status and gets no merge artifact.
  EXPECT_EQ(report.workstreams[1].status, "ready_to_merge");
  EXPECT_FALSE(report.workstreams[1].merge_artifact_id);
  EXPECT_TRUE(std::filesystem::exists(source() / "feature.txt"));
  // The merged worktree goes with its branch; the second, still safe to
  // merge, is kept for a later merge.
  for (const WorkstreamReport& ws : report.workstreams) EXPECT_EQ(ws.isolation, "git_worktree");
  EXPECT_FALSE(std::filesystem::exists(first.workspace_path));
  EXPECT_TRUE(std::filesystem::exists(report.workstreams[1].workspace_path / "feature.txt"));
  // One branch remains, and it belongs to the second workstream. The merged one's branch is gone
  // along with its worktree.
  EXPECT_EQ(tree().git(source(), {"branch", "--list", "--format=%(refname:short)", "kelvane-*"}),
            worktree_branch(report.workstreams[1].id) + "\n");

  const auto updates = caller_events("agentic_workstream_updated");
  ASSERT_FALSE(updates.empty());
  // The merge is announced last, after the updates sent while the workers ran, and with the same
  // summary as the final report.
  const auto& merged = std::get<E::AgenticWorkstreamUpdated>(updates.back().value);
  EXPECT_EQ(merged.status, "merged");
  EXPECT_EQ(merged.workstream_id, first.id);
  EXPECT_EQ(merged.summary, first.summary);
}

// The run removed every worktree at its end, so a safe workstream that was
// not auto-merged could never be merged afterwards.
TEST_F(RunAgenticTest, ASafeWorkstreamIsMergedByHandAfterTheRun) {
  write_source("Makefile", "test:\n\t@true\n");
  commit("passing tests");
  // Auto-merge is not switched on here, so a workstream that passes its checks stops at
  // "ready_to_merge" and its branch outlives the run.
  const AgenticRunReport report = run(settings());
  ASSERT_EQ(report.workstreams.size(), 1u);
  const WorkstreamReport& ws = report.workstreams[0];
  ASSERT_EQ(ws.status, "ready_to_merge") << ::testing::PrintToString(ws.risk_reasons);
  EXPECT_NE(tree().git(source(), {"branch", "--list", worktree_branch(ws.id)}), "");

  const state::LocalState state = state::LocalState::open(settings().paths.state_db_path);
  // The merge gets nothing but the store and the id, so the stored record has to lead it to the
  // workspace and the source repository.
  const MergeOutcome outcome = merge_workstream_by_id(state, ws.id);
  EXPECT_EQ(outcome.summary, "merged 1 file(s)");
  EXPECT_EQ(kelvane::testing::read_text(source() / "feature.txt"), "feature\n");
}

// Nothing called the sweep: the worktrees, branches and records of killed
// runs stayed for good.
TEST_F(RunAgenticTest, ARunFirstSweepsWhatKilledRunsLeft) {
  const std::string killed = "ws_" + std::string(32, 'e');
  // Releasing the claim while leaving the worktree and branch in place imitates a run that died:
  // the workspace exists, but nobody holds it.
  create_isolated_workspace(settings(), source(), killed).claim.reset();
  const state::LocalState state = state::LocalState::open(settings().paths.state_db_path);
  // The matching record still says "running", as a killed run would leave it. Its source_root and
  // workspace_path name the repository and the directory concerned.
  const state::AgenticArtifactRecord row = state.artifacts().record_agentic_artifact(
      "workstream", "arun_killed", "worker-1 running",
      nlohmann::json{{"id", killed},
                     {"source_root", source().string()},
                     {"status", "running"},
                     {"workspace_path", (workspaces_dir() / killed).string()}});
  // Confirms that the branch exists beforehand; otherwise the check for its absence after the run
  // would pass without proving anything.
  ASSERT_NE(tree().git(source(), {"branch", "--list", worktree_branch(killed)}), "");

  (void)run(settings());
  EXPECT_FALSE(std::filesystem::exists(workspaces_dir() / killed));
  EXPECT_EQ(tree().git(source(), {"branch", "--list", worktree_branch(killed)}), "");
  // Fetched by the original row id: the sweep rewrites the existing record to failed and gives a
  // reason, instead of adding a second one.
  const auto stored = state.artifacts().get_agentic_artifact(row.id);
  EXPECT_EQ(stored->payload["status"], "failed");
  EXPECT_EQ(stored->payload["risk_reasons"],
            nlohmann::json::array({"the run stopped before the workstream finished"}));
}

// Worker sessions were never closed, so the next start offered them as
// crashed sessions to resume.
TEST_F(RunAgenticTest, EveryWorkersSessionIsClosedWhenItsWorkstreamEnds) {
  svc().reset("POST", "/v1/chat/completions");
  svc().on("POST", "/v1/chat/completions").handle([](const kelvane::testing::RecordedRequest& request) {
    // One worker fails and the other succeeds, so a single run covers closing on both paths.
    if (request.body.find("verification-first") != std::string::npos) {
      return kelvane::testing::Reply::json(400, R"({"error":{"message":"refused"}})");
    }
    return fixture::hosted::answer("Nothing to do.");
  });
  config::RuntimeConfig cfg = settings();
  cfg.parallel_agent_limit = 2;
  (void)run(cfg);
  std::size_t workers = 0;
  for (const session::SessionMetadata& listed : store().list_sessions()) {
    // The caller's session belongs to whoever started the run and is not one of the workers, so it
    // is left out of the count.
    if (listed.id == caller_.snapshot().id) continue;
    ++workers;
    SCOPED_TRACE(listed.cwd);
    EXPECT_EQ(listed.close_reason, "workstream finished");
    const session::LoadedSession loaded = store().load(listed.id);
    ASSERT_FALSE(loaded.events.empty());
    // The close must be the last event in the log, so nothing may be appended to a worker's
    // session after it. The listing's metadata has to give the same reason.
    const auto* closed = std::get_if<E::SessionClosed>(&loaded.events.back().value);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->reason, "workstream finished");
  }
  EXPECT_EQ(workers, 2u);  // the failed worker's too
}

TEST_F(RunAgenticTest, AutoMergeIsRefusedOverUncommittedUserChanges) {
  write_source("Makefile", "test:\n\t@true\n");
  commit("passing tests");
  // This file is left uncommitted, so the worker's worktree does not have it. The worker creates
  // its own feature.txt, and the clash shows up when the two trees are compared.
  write_source("feature.txt", "the user's own, untracked\n");
  config::RuntimeConfig cfg = settings();
  cfg.auto_merge_safe = true;
  const AgenticRunReport report = run(cfg);
  EXPECT_EQ(report.status, "completed_needs_review");
  EXPECT_FALSE(report.merged_workstream_id);
  // The clash makes the workstream itself unsafe, so auto-merge has no candidate and the run ends
  // in review with the user's text untouched.
  EXPECT_FALSE(report.workstreams[0].safe_to_merge);
  EXPECT_EQ(kelvane::testing::read_text(source() / "feature.txt"), "the user's own, untracked\n");
}

// A new directory counted as one change of the worker's, and the user's
// untracked file in it as an uncommitted edit of that change: the worker's
// new file was never merged.
TEST_F(RunAgenticTest, AWorkersNewFileBesideTheUsersUntrackedFileIsMerged) {
  write_source("Makefile", "test:\n\t@true\n");
  commit("passing tests");
  // The whole docs/new directory is untracked in the source tree, so git's short status would by
  // default show it as one entry and not file by file.
  write_source("docs/new/notes.md", "the user's own, untracked\n");
  svc().reset("POST", "/v1/chat/completions");
  svc().on("POST", "/v1/chat/completions").handle([](const kelvane::testing::RecordedRequest& request) {
    // A last message with the role "tool" means that the write has been carried out, so the model
    // finishes. Any other request gets the tool call, which gives one write followed by one
    // answer.
    if (fixture::last_message(request).first == "tool") return fixture::hosted::answer("Done.");
    return fixture::hosted::calls("call_doc", "write_file",
                                  R"({"path":"docs/new/guide.md","content":"guide\n"})");
  });
  config::RuntimeConfig cfg = settings();
  cfg.auto_merge_safe = true;
  const AgenticRunReport report = run(cfg);
  ASSERT_EQ(report.workstreams.size(), 1u);
  const WorkstreamReport& ws = report.workstreams[0];
  EXPECT_EQ(ws.changed_files, (std::vector<ChangedFile>{{"docs/new/guide.md", "created"}}));
  // The content "guide\n" is a single line, hence 1 line added and 0 removed.
  EXPECT_EQ(ws.diff_stats, (std::vector<DiffStat>{{"docs/new/guide.md", "created", 1, 0}}));
  EXPECT_TRUE(ws.risk_reasons.empty()) << ::testing::PrintToString(ws.risk_reasons);
  EXPECT_EQ(report.status, "merged");
  EXPECT_EQ(report.merged_workstream_id, ws.id);
  EXPECT_EQ(kelvane::testing::read_text(source() / "docs/new/guide.md"), "guide\n");
  // Merging into the same directory must leave its neighbour alone: the user's notes keep their
  // text while the guide appears beside them.
  EXPECT_EQ(kelvane::testing::read_text(source() / "docs/new/notes.md"), "the user's own, untracked\n");
}

// A worker that rewrites an existing file leaves the tool's backup beside
// it in the workspace; the backup was counted, merged and packaged.
TEST_F(RunAgenticTest, TheToolsBackupIsNeitherAChangeNorMergedNorPackaged) {
  write_source("Makefile", "test:\n\t@true\n");
  commit("passing tests");
  svc().reset("POST", "/v1/chat/completions");
  svc().on("POST", "/v1/chat/completions").handle([](const kelvane::testing::RecordedRequest& request) {
    if (fixture::last_message(request).first == "tool") return fixture::hosted::answer("Done.");
    // README.md already exists in the source, so this is an overwrite, the case in which the write
    // tool leaves a backup. Creating a new file would not exercise it.
    return fixture::hosted::calls("call_edit", "write_file", R"({"path":"README.md","content":"edited\n"})");
  });
  config::RuntimeConfig cfg = settings();
  cfg.auto_merge_safe = true;
  const AgenticRunReport report = run(cfg);
  ASSERT_EQ(report.workstreams.size(), 1u);
  EXPECT_EQ(report.workstreams[0].changed_files, (std::vector<ChangedFile>{{"README.md", "modified"}}));
  // After a merge the workstream's summary is the merge's own; a count of 2 would mean that the
  // backup had been taken along.
  EXPECT_EQ(report.workstreams[0].summary, "merged 1 file(s)");
  EXPECT_EQ(report.status, "merged");
  EXPECT_EQ(kelvane::testing::read_text(source() / "README.md"), "edited\n");
  EXPECT_FALSE(std::filesystem::exists(source() / "README.md.kelvane.bak"));
  // The trust report's list feeds the PR package, so a backup that slipped in here would reach the
  // package's payload and Markdown as well.
  EXPECT_EQ(report.trust_report.files_changed, std::vector<std::string>{"README.md"});

  const auto package = state::LocalState::open(cfg.paths.state_db_path)
                           .artifacts()
                           .latest_agentic_artifact(std::string("pr_package"));
  ASSERT_TRUE(package);
  EXPECT_EQ(package->payload["changed_files"], nlohmann::json::array({"README.md"}));
  // The written file is checked besides the stored payload, since it is a separate output.
  const std::string markdown = kelvane::testing::read_text(package->payload["path"].get<std::string>());
  EXPECT_EQ(markdown.find("kelvane.bak"), std::string::npos) << markdown;
}

TEST_F(RunAgenticTest, ProgressReachesTheCallersChannelOnly) {
  auto [sender, receiver] = controller::runtime_event_channel();
  const AgenticRunReport report = run(settings(), sender);
  // Drops the test's own sender. The run has already returned, so its messages are waiting in the
  // channel and the loop drains them without blocking.
  sender = {};
  std::vector<std::string> messages;
  std::string tree;
  while (auto next = receiver.try_recv().value) {
    const auto* progress = std::get_if<controller::RuntimeEvent::Progress>(&next->value);
    ASSERT_NE(progress, nullptr) << next->kind_name();  // nothing of the controller's own
    EXPECT_EQ(progress->status, "agentic");
    EXPECT_EQ(progress->trace.recursive_depth, 0);
    // The first event's call tree id becomes the reference, and each later event must match it, so
    // that a listener can group one run's progress.
    if (tree.empty()) tree = progress->trace.call_tree_id;
    EXPECT_EQ(progress->trace.call_tree_id, tree);
    messages.push_back(*progress->milestone + ": " + progress->message);
  }
  EXPECT_TRUE(ids::has_id_form(tree, "agentic_")) << tree;
  // The whole sequence is compared, so an extra, missing or reordered message fails. With the
  // fixture's settings one worker runs, and its two messages fall between the run's start and
  // finish.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "agentic: Starting agentic run " + report.id + ".",
                "workstream: worker-1 is preparing an isolated workspace.",
                "workstream: worker-1 is running the model loop.",
                "agentic: Agentic run " + report.id + " finished with status completed_needs_review.",
            }));
}

}  // namespace
}  // namespace kelvane::agentic
