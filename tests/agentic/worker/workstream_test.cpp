// Whole workstreams against the stand-in model in a scratch repository.
#include "agentic/worker/workstream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agentic/agentic_run_fixture.hpp"
#include "agentic/workspace/workspace.hpp"
#include "approval/approval_request.hpp"
#include "ids/ids.hpp"
#include "state/artifact_store.hpp"
#include "support/errors.hpp"
#include "task/task.hpp"

namespace kelvane::agentic {
namespace {

using E = session::SessionEvent;
using namespace std::chrono_literals;

// In the cases below, a workstream is mergeable only with at least one change and no risk. Without
// changes the status is no_changes whatever the risk count, as (0, 2) shows, and one risk among
// three changes is enough for needs_review. Summary nouns are plural for zero as well as for two
// and three.
TEST(WorkstreamRules, SummaryAndStatusFollowTheCountsOfChangesAndRisks) {
  EXPECT_EQ(workstream_summary(1, 1), "1 changed file, 1 verification run");
  EXPECT_EQ(workstream_summary(0, 0), "0 changed files, 0 verification runs");
  EXPECT_EQ(workstream_summary(2, 3), "2 changed files, 3 verification runs");
  EXPECT_EQ(decide_workstream_status(1, 0), (std::pair<std::string, bool>{"ready_to_merge", true}));
  EXPECT_EQ(decide_workstream_status(3, 1), (std::pair<std::string, bool>{"needs_review", false}));
  EXPECT_EQ(decide_workstream_status(0, 0), (std::pair<std::string, bool>{"no_changes", false}));
  EXPECT_EQ(decide_workstream_status(0, 2), (std::pair<std::string, bool>{"no_changes", false}));

  DenyRiskApprover approver;
  approval::ApprovalRequest request;
  request.tool_name = "bash";
  EXPECT_FALSE(approver.request_approval(request, {}));
}

// Gives each test a parent session in the fixture's store, with inputs() pointing a workstream at
// it. Results are then read from several places: the returned report, the update events in the
// parent session, and the state database named in the config.
class WorkstreamTest : public ::testing::Test, protected fixture::AgenticFixture {
 protected:
  // AgenticFixture is a base class, so its store, source and model service exist before parent_ is
  // created from them.
  WorkstreamTest()
      : parent_(store().create_session({.cwd = source(), .model = "m1", .api_base_url = svc().base_url()})) {}

  // State is opened at the path in cfg, so a test that reopens that path sees what the workstream
  // stored. The number 2 is what makes the label "worker-2", and each call draws a new scope.
  WorkstreamInputs inputs(config::RuntimeConfig cfg) const {
    return WorkstreamInputs{.config = cfg,
                            .store = store(),
                            .state = state::LocalState::open(cfg.paths.state_db_path),
                            .parent = parent_,
                            .cwd = source(),
                            .scope = "arun_" + ids::new_uuid_hex(),
                            .number = 2,
                            .prompt = "Add the feature.",
                            .events = std::nullopt,
                            .trace = {},
                            .on_workspace = {},
                            .id = {}};
  }

  // Loads the parent's events afresh and keeps the workstream updates in their loaded order, so
  // tests can check the sequence preparing, running, final status.
  std::vector<E::AgenticWorkstreamUpdated> parent_updates() const {
    std::vector<E::AgenticWorkstreamUpdated> found;
    for (const auto& event : parent_.load_events()) {
      if (const auto* u = std::get_if<E::AgenticWorkstreamUpdated>(&event.value)) found.push_back(*u);
    }
    return found;
  }

  session::SessionHandle parent_;
};

TEST_F(WorkstreamTest, WorksVerifiesRepairsAndStoresItsReport) {
  const config::RuntimeConfig cfg = settings();
  const WorkstreamInputs in = inputs(cfg);
  const WorkstreamReport report = run_workstream(in);

  EXPECT_TRUE(ids::has_id_form(report.id, "ws_")) << report.id;
  EXPECT_EQ(report.label, "worker-2");
  EXPECT_EQ(report.prompt, "Add the feature.");
  EXPECT_EQ(report.isolation, "git_worktree");
  EXPECT_TRUE(std::filesystem::exists(report.workspace_path / "fixed.txt"));
  EXPECT_FALSE(std::filesystem::exists(source() / "feature.txt"));  // the source is untouched
  // A failing attempt, one repair, a passing attempt.
  ASSERT_EQ(report.verification_runs.size(), 2u);
  EXPECT_FALSE(report.verification_runs[0].success);
  EXPECT_TRUE(report.verification_runs[1].success);
  ASSERT_EQ(report.debug_packets.size(), 1u);
  EXPECT_EQ(report.debug_packets[0].command, "make test");
  EXPECT_EQ(report.changed_files.size(), 2u);
  EXPECT_EQ(report.summary, "2 changed files, 2 verification runs");
  // The expected status is worked out from the report's own counts, so the check holds whether or
  // not the run collected risk reasons.
  EXPECT_EQ(std::make_pair(report.status, report.safe_to_merge),
            decide_workstream_status(report.changed_files.size(), report.risk_reasons.size()));

  // The first prompt is the task and the second the repair request, which must carry the
  // fingerprint of the packet in the report.
  const std::vector<std::string> prompts = user_prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[1].find("Verification failed. Repair the workspace, then stop. Command: make test\n"
                            "Fingerprint: " +
                            report.debug_packets[0].fingerprint),
            std::string::npos);

  const auto updates = parent_updates();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].status, "preparing");
  EXPECT_EQ(updates[0].summary, "worker-2 is preparing an isolated workspace");
  EXPECT_EQ(updates[1].status, "running");
  EXPECT_EQ(updates[1].summary, "worker-2 running in " + report.workspace_path.string());
  EXPECT_EQ(updates[2].status, report.status);
  EXPECT_EQ(updates[2].summary, report.summary);
  for (const auto& u : updates) EXPECT_EQ(u.workstream_id, report.id);

  // There must be one artifact, not two: an entry titled "worker-2 running" is stored while the
  // work goes on, and the final report takes its place.
  const state::LocalState state = state::LocalState::open(cfg.paths.state_db_path);
  const auto artifacts = state.artifacts().list_agentic_artifacts(std::string("workstream"), 10);
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].scope, in.scope);
  EXPECT_EQ(artifacts[0].title, "worker-2 " + report.status);
  EXPECT_EQ(artifacts[0].payload["id"], report.id);
  EXPECT_EQ(artifacts[0].payload["session_id"], report.session_id);

  // The workstream's own session, in the workspace, saw both turns and the
  // memory suggestion of a failure that was later repaired.
  const session::LoadedSession own = store().load(report.session_id);
  EXPECT_EQ(own.metadata.cwd, report.workspace_path);
  bool suggested = false;
  for (const auto& event : own.events) suggested |= std::holds_alternative<E::MemorySuggested>(event.value);
  EXPECT_TRUE(suggested);
}

TEST_F(WorkstreamTest, EveryApprovalIsDeniedSoAGuardedWorkerChangesNothing) {
  config::RuntimeConfig cfg = settings();
  cfg.safety_mode = config::SafetyMode::Guarded;
  // Tests that pass without an edit keep the loop to one run and no repair. The commit puts this
  // Makefile into what a git worktree checks out.
  write_source("Makefile", "test:\n\t@true\n");
  commit("passing tests");
  const WorkstreamReport report = run_workstream(inputs(cfg));
  EXPECT_EQ(report.status, "no_changes");
  EXPECT_FALSE(report.safe_to_merge);
  EXPECT_TRUE(report.changed_files.empty());
  EXPECT_EQ(report.summary, "0 changed files, 1 verification run");
}

// The worker edits a file of a submodule (empty in its worktree) and one of
// the repository: only the latter is a change git reports, so the
// workstream was called safe and its merge dropped the submodule edit.
TEST_F(WorkstreamTest, AnEditInsideASubmoduleIsNeverSafe) {
  write_source("Makefile", "test:\n\t@true\n");
  // The submodule's origin is a second repository beside the source; it gets a commit of its own
  // before it is added as a submodule.
  tree().git(tree().root(), {"init", "-q", "upstream"});
  kelvane::testing::write_text(tree().root() / "upstream/s.txt", "s\n");
  tree().git(tree().root() / "upstream", {"add", "-A"});
  tree().git(tree().root() / "upstream", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "s"});
  // Git by default refuses to clone a submodule over the file protocol, so it has to be allowed
  // for this one command.
  tree().git(source(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                        (tree().root() / "upstream").string(), "sub"});
  commit("passing tests and a submodule");
  svc().reset("POST", "/v1/chat/completions");
  svc().on("POST", "/v1/chat/completions").handle([](const kelvane::testing::RecordedRequest& request) {
    // The handler keeps no state: each request carries the conversation so far, so the number of
    // tool results tells how far the turn is. None yet gives the submodule write, one gives the
    // feature.txt write, and two or more end the turn with an answer.
    std::size_t results = 0;
    const nlohmann::json body = request.json();
    for (const auto& message : body.at("messages")) {
      results += message.value("role", std::string()) == "tool" ? 1 : 0;
    }
    if (results == 0) {
      return fixture::hosted::calls("call_sub", "write_file", R"({"path":"sub/s.txt","content":"edited\n"})");
    }
    if (results == 1) {
      return fixture::hosted::calls("call_top", "write_file", R"({"path":"feature.txt","content":"f\n"})");
    }
    return fixture::hosted::answer("Done.");
  });
  const WorkstreamReport report = run_workstream(inputs(settings()));
  // The edit did happen in the worktree, yet changed_files leaves it out and a risk reason stands
  // in for it. One change with one risk then gives needs_review under the status rule.
  EXPECT_TRUE(std::filesystem::exists(report.workspace_path / "sub/s.txt"));
  EXPECT_EQ(report.changed_files, (std::vector<ChangedFile>{{"feature.txt", "created"}}));
  EXPECT_EQ(report.risk_reasons, std::vector<std::string>{"changes inside a submodule are not merged"});
  EXPECT_FALSE(report.safe_to_merge);
  EXPECT_EQ(report.status, "needs_review");
}

TEST_F(WorkstreamTest, AFailingModelTurnEndsTheWorkstreamAfterTheRunningEvent) {
  svc().reset("POST", "/v1/chat/completions");
  // The 400 fails the first model turn, after the workspace has been prepared and announced, so no
  // final update follows.
  svc().on("POST", "/v1/chat/completions").json(400, R"({"error":{"message":"bad request"}})");
  const config::RuntimeConfig cfg = settings();
  std::vector<std::filesystem::path> told;
  WorkstreamInputs in = inputs(cfg);
  // No report is returned when the run throws, so this callback is how the test learns the
  // workspace path.
  in.on_workspace = [&](const IsolatedWorkspace& ws) { told.push_back(ws.path); };
  (void)kelvane::testing::error_of([&] { run_workstream(in); });
  const auto updates = parent_updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].status, "running");
  // The workspace stays, and its artifact keeps the preliminary payload.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(told[0]));
  const auto artifacts = state::LocalState::open(cfg.paths.state_db_path)
                             .artifacts()
                             .list_agentic_artifacts(std::string("workstream"), 10);
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].title, "worker-2 running");
  EXPECT_EQ(artifacts[0].payload["status"], "running");
  EXPECT_EQ(artifacts[0].payload["workspace_path"], told[0].string());
}

TEST_F(WorkstreamTest, AStopEndsAWorkstreamWaitingOnTheModel) {
  svc().reset("POST", "/v1/chat/completions");
  // A reply held back for 60 seconds keeps the turn waiting on the model when the stop arrives.
  svc().on("POST", "/v1/chat/completions").reply(fixture::hosted::answer("late")).delay_head(60s);
  WorkstreamInputs in = inputs(settings());
  auto worker = task::spawn([in = std::move(in)](std::stop_token stop) mutable {
    return run_workstream(std::move(in), std::move(stop));
  });
  // Once the chat request is out, the stop reaches the waiting turn.
  for (int i = 0; i < 3000 && svc().count("POST", "/v1/chat/completions") == 0; ++i) {
    // Waits at most 3000 times 10ms, about 30 seconds, for the request to go out.
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(svc().count("POST", "/v1/chat/completions"), 1u);
  worker.request_stop();
  // join() rethrows the worker's error, which must be the cancellation and not a transport error
  // from the interrupted request.
  const Error e = kelvane::testing::error_of([&] { worker.join(); });
  EXPECT_EQ(e.full_text(), "agentic workstream cancelled");
}

}  // namespace
}  // namespace kelvane::agentic
