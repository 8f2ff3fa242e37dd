// Agentic runs queued for the daemon: `kelvane run --detach --agentic`
// queues one, the daemon's run worker carries it out against the stand-in
// model in isolated git worktrees, its events are stored and streamed over
// HTTP, and a cancel stops its workers' processes and removes exactly its
// workspaces.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agentic/agentic_run_fixture.hpp"
#include "daemon/runs/run_worker.hpp"
#include "state/artifact_store.hpp"
#include "state/run_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"
#include "support/test_daemon.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::daemon {
namespace {

namespace hosted = kelvane::testing::hosted;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::json_of;

class DaemonAgenticRun : public ::testing::Test {
 protected:
  DaemonAgenticRun() {
    std::filesystem::create_directories(repo());
    tree_.git(repo(), {"init", "-q", "."});
    kelvane::testing::write_text(repo() / "Makefile", "test:\n\t@true\n");
    kelvane::testing::write_text(repo() / "README.md", "readme\n");
    tree_.git(repo(), {"add", "-A"});
    tree_.git(repo(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "initial"});
    daemon_.home().write_config("api_base_url = \"" + svc_.base_url() +
                                "\"\napi_key = \"k1\"\nmodel = \"m1\"\nshell = \"/bin/bash\"\n"
                                "safety_mode = \"autonomous\"\ninteraction_mode = \"apply\"\n"
                                "parallel_agent_limit = 1\nauto_merge_safe = true\n");
    worker_ = spawn_run_worker(daemon_.state());
  }

  std::filesystem::path repo() const { return tree_.root() / "repo"; }
  std::filesystem::path workspaces() const { return daemon_.home().data_dir() / "agentic" / "workspaces"; }
  const state::LocalState& db() const { return daemon_.state().state; }

  /// Queues `task` as the command line does and returns the run's id.
  std::string queue_agentic(const std::string& task) const {
    const testing::BinaryResult queued =
        daemon_.home().kelvane({"run", "--detach", "--agentic", task}, repo());
    EXPECT_EQ(queued.exit_code, 0) << queued.err;
    const std::size_t at = queued.out.find("run_");
    EXPECT_NE(at, std::string::npos) << queued.out;
    return at == std::string::npos ? "" : queued.out.substr(at, 36);
  }

  std::vector<json> events_of(const std::string& run_id) const {
    std::vector<json> out;
    for (auto& row : db().runs().list_run_event_rows_after(run_id, 0)) out.push_back(std::move(row.event));
    return out;
  }

  /// The directories left in the agentic workspaces directory.
  std::vector<std::string> workspace_dirs() const {
    std::vector<std::string> dirs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(workspaces(), ec)) {
      if (entry.is_directory()) dirs.push_back(entry.path().filename().string());
    }
    return dirs;
  }
  /// The worktrees git knows of in the source repository.
  std::size_t worktree_count() const {
    const std::string list = tree_.git(repo(), {"worktree", "list", "--porcelain"});
    std::size_t count = 0;
    for (std::size_t at = 0; (at = list.find("worktree ", at)) != std::string::npos; ++at) ++count;
    return count;
  }

  testing::StandIn svc_;
  testing::TestDaemon daemon_;
  testing::WalkTree tree_;
  /// The daemon's run worker; dropping it is the daemon stopping.
  task::JoinHandle<void> worker_;
};

TEST_F(DaemonAgenticRun, ADetachedAgenticRunIsCarriedOutAndItsEventsStreamed) {
  agentic::fixture::serve_file_writing_model(svc_);
  const std::string run_id = queue_agentic("Add the feature.");
  ASSERT_FALSE(run_id.empty());

  // The stream follows the run to its end.
  const http::Response stream = daemon_.get("/api/runs/" + run_id + "/events?stream=true");
  EXPECT_EQ(stream.status, 200);
  EXPECT_TRUE(stream.body.ends_with("event: done\ndata: [DONE]\n\n")) << stream.body;

  const state::RunRecord run = *db().runs().get_run(run_id);
  EXPECT_EQ(run.status, "completed") << run.error.value_or("");
  const std::vector<json> events = events_of(run_id);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["kind"], "queued");
  EXPECT_EQ(events.front()["agentic"], true);
  EXPECT_EQ(events[1]["status"], "running");
  EXPECT_EQ(events.back()["kind"], "lifecycle");
  EXPECT_EQ(events.back()["status"], "completed");
  // The agentic run's progress reached the run's events between them.
  bool progress = false;
  for (std::size_t i = 2; i + 1 < events.size(); ++i) progress = progress || events[i]["kind"] != "lifecycle";
  EXPECT_TRUE(progress);
  std::size_t streamed = 0;
  for (std::size_t at = 0; (at = stream.body.find("event: run_event\n", at)) != std::string::npos; ++at) {
    ++streamed;
  }
  EXPECT_EQ(streamed, events.size());

  // The task reached the worker without the marker; the worker's work was
  // verified and merged into the source tree.
  const auto prompts = svc_.requests_to("POST", "/v1/chat/completions");
  ASSERT_FALSE(prompts.empty());
  const std::string first = agentic::fixture::last_message(prompts.front()).second;
  EXPECT_NE(first.find("Task:\nAdd the feature."), std::string::npos) << first;
  EXPECT_EQ(first.find("::kelvane-agentic::"), std::string::npos);
  const json reports = json_of(daemon_.get("/api/agentic/artifacts?kind=workstream"))["artifacts"];
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["payload"]["safe_to_merge"], true) << reports[0];
  const json runs = json_of(daemon_.get("/api/agentic/artifacts?kind=run_report"))["artifacts"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["payload"]["status"], "merged");
  EXPECT_EQ(kelvane::testing::read_text(repo() / "feature.txt"), "feature\n");
  EXPECT_TRUE(workspace_dirs().empty());
  EXPECT_EQ(worktree_count(), 1u);

  // The daemon undoes the run's merge.
  const http::Response undone = daemon_.send("POST", "/api/agentic/merges/undo");
  EXPECT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(json_of(undone)["applied_files"], json{"feature.txt"});
  EXPECT_FALSE(std::filesystem::exists(repo() / "feature.txt"));
}

bool worker_shell_ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = kelvane::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

/// An agentic run whose one worker sleeps in a shell, queued through the
/// runs API (the marker alone makes a run agentic, however it was queued),
/// beside a workspace of another run that must survive it.
class DaemonAgenticRunStopped : public DaemonAgenticRun {
 protected:
  DaemonAgenticRunStopped() {
    hosted::serve_catalogue(svc_);
    svc_.on("POST", "/v1/chat/completions")
        .reply(hosted::calls("c1", "bash", R"({"command":"echo $$ > pid.txt; exec sleep 300"})"))
        .reply(hosted::answer("never reached"));
    kelvane::testing::write_text(other_ / "keep.txt", "other run\n");
    // Recorded, so that the sweep at the run's start keeps it for a merge.
    (void)db().artifacts().record_agentic_artifact(
        "workstream", "arun_other", "worker-1 ready_to_merge",
        json{{"id", other_.filename().string()}, {"status", "ready_to_merge"}});
  }
  ~DaemonAgenticRunStopped() override {
    if (pid_ > 0 && !worker_shell_ended(pid_)) ::kill(pid_, SIGKILL);
  }

  /// Queues the run and waits until its worker's shell sleeps.
  void start_sleeping_run() {
    const http::Response created = daemon_.send_json(
        "POST", "/api/runs", {{"prompt", "::kelvane-agentic::  Wait around."}, {"cwd", repo().string()}});
    ASSERT_EQ(created.status, 200) << created.body;
    run_id_ = json_of(created)["id"];
    std::filesystem::path pid_file;
    ASSERT_TRUE(testing::eventually(
        [&] {
          for (const std::string& dir : workspace_dirs()) {
            const std::filesystem::path candidate = workspaces() / dir / "pid.txt";
            if (!kelvane::testing::read_text(candidate).empty()) pid_file = candidate;
          }
          return !pid_file.empty();
        },
        60s));
    pid_ = std::stoi(kelvane::testing::read_text(pid_file));
    ASSERT_FALSE(worker_shell_ended(pid_));
    EXPECT_EQ(worktree_count(), 2u);
  }

  /// The worker's process is gone and so is every trace of the run's
  /// workspace; the other run's workspace is untouched.
  void expect_run_cleaned_up() const {
    EXPECT_TRUE(worker_shell_ended(pid_));
    EXPECT_EQ(workspace_dirs(), std::vector<std::string>{other_.filename().string()});
    EXPECT_EQ(kelvane::testing::read_text(other_ / "keep.txt"), "other run\n");
    EXPECT_EQ(worktree_count(), 1u);
    EXPECT_EQ(tree_.git(repo(), {"branch", "--list", "kelvane-*"}), "");
    EXPECT_EQ(svc_.count("POST", "/v1/chat/completions"), 1u);
  }

  const std::filesystem::path other_ = workspaces() / "ws_ffffffffffffffffffffffffffffffff";
  std::string run_id_;
  pid_t pid_ = -1;
};

TEST_F(DaemonAgenticRunStopped, ACancelStopsTheWorkersProcessesAndRemovesOnlyItsWorkspaces) {
  ASSERT_NO_FATAL_FAILURE(start_sleeping_run());
  const http::Response cancelled = daemon_.send("POST", "/api/runs/" + run_id_ + "/cancel");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  ASSERT_TRUE(testing::eventually([&] {
    const std::vector<json> events = events_of(run_id_);
    return !events.empty() && events.back().value("note", "") == "active controller task aborted";
  }));

  expect_run_cleaned_up();
  const state::RunRecord run = *db().runs().get_run(run_id_);
  EXPECT_EQ(run.status, "cancelled");
  EXPECT_EQ(run.output, std::nullopt);
  EXPECT_EQ(run.error, "run cancelled by daemon request");
  const auto requests = svc_.requests_to("POST", "/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(agentic::fixture::last_message(requests[0]).second.ends_with("\n\nTask:\nWait around."));
}

TEST_F(DaemonAgenticRunStopped, ADaemonThatStopsLeavesNoProcessOrWorkspaceOfTheRun) {
  ASSERT_NO_FATAL_FAILURE(start_sleeping_run());
  worker_ = {};
  expect_run_cleaned_up();
  const state::RunRecord run = *db().runs().get_run(run_id_);
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, "the daemon stopped before the run finished");
}

}  // namespace
}  // namespace kelvane::daemon
