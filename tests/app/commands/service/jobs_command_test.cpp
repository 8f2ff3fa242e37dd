// End-to-end: `kelvane jobs` on the state database of a temporary home,
// with the built binary.
#include "app/commands/service/jobs_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "state/run_store.hpp"
#include "support/json_lines.hpp"
#include "support/kelvane_home.hpp"

namespace kelvane::app {
namespace {

using testing::json_lines;
using testing::KelvaneHome;
using testing::mask_times;

/// A job linked to a run of the given status, as the daemon's jobs API
/// leaves them.
struct LinkedJob {
  state::JobRecord job;
  state::RunRecord run;
};

// The job is read again after linking because the record from `create_job` was made before it had
// a run or the status "queued". The run is returned as it was created, so tests fetch it again
// when they need its current status.
LinkedJob linked_job(const state::LocalState& state, const std::string& name) {
  state::JobRecord job = state.runs().create_job(name, "do " + name, "/work");
  state::RunRecord run = state.runs().create_run("do " + name, "/work");
  state.runs().link_job_run(job.id, run.id, "queued");
  return {*state.runs().get_job(job.id), run};
}

TEST(JobsCommand, ListsShowsAndReportsMissingIdsOnStandardOutput) {
  KelvaneHome home;
  // The test and the binary work on the same database, so records made here are visible to the
  // command and its changes can be read back here.
  const auto state = home.state();
  EXPECT_EQ(home.kelvane({"jobs", "list"}).out, "No jobs.\n");

  const auto older = state.runs().create_job("  older  ", "p1", "/a");
  const auto newer = linked_job(state, "newer");
  const testing::BinaryResult list = home.kelvane({"jobs", "list"});
  EXPECT_EQ(list.exit_code, 0);
  // Newest first, with the name trimmed. The job without a run is still "created", while linking
  // made the other one "queued".
  EXPECT_EQ(mask_times(list.out),
            "T  " + newer.job.id + "  queued  newer\nT  " + older.id + "  created  older\n");

  const testing::BinaryResult show = home.kelvane({"jobs", "show", older.id});
  // The comparison stops before the first time stamp, whose value changes from run to run.
  EXPECT_EQ(show.exit_code, 0);
  // Record order, two-space indentation, a job without a run shows null.
  EXPECT_EQ(show.out.substr(0, show.out.find("\"created_at\"")),
            "{\n  \"id\": \"" + older.id +
                "\",\n  \"name\": \"older\",\n  \"prompt\": \"p1\",\n  \"cwd\": \"/a\",\n  \"status\": "
                "\"created\",\n  \"run_id\": null,\n  ");
  EXPECT_TRUE(show.out.ends_with("\"\n}\n")) << show.out;

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // An unknown id is an ordinary answer with exit code 0, not an error. `cancel` does not check
  // that the job exists and confirms it either way.
  const Case missing[] = {
      {{"jobs", "show", "job_nope"}, "Job job_nope not found.\n"},
      {{"jobs", "tail", "job_nope"}, "Job or run job_nope not found.\n"},
      // A job that has no run yet has nothing to follow.
      {{"jobs", "tail", older.id}, "Job or run " + older.id + " not found.\n"},
      {{"jobs", "cancel", "job_nope"}, "Cancelled job job_nope.\n"},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const testing::BinaryResult r = home.kelvane(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(JobsCommand, CancelStopsTheQueuedRunButLeavesRunIdsAndFinishedRunsAlone) {
  KelvaneHome home;
  const auto state = home.state();
  const LinkedJob queued = linked_job(state, "queued");
  const LinkedJob finished = linked_job(state, "finished");
  // Finishes the run while its job can still be cancelled by id, which is the case tested at the
  // end.
  state.runs().update_run_terminal(finished.run.id, "completed", std::string("the answer"), std::nullopt);

  EXPECT_EQ(home.kelvane({"jobs", "cancel", queued.job.id}).out, "Cancelled job " + queued.job.id + ".\n");
  EXPECT_EQ(state.runs().get_job(queued.job.id)->status, "cancelled");
  const auto run = state.runs().get_run(queued.run.id);
  EXPECT_EQ(run->status, "cancelled");
  EXPECT_EQ(run->error, "cancel requested");
  // Asking for rows after 0 gives the log from its start. The size check shows that cancelling
  // recorded one event, and it guards the indexing below.
  const auto events = state.runs().list_run_event_rows_after(queued.run.id, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event["kind"], "lifecycle");
  EXPECT_EQ(events[0].event["note"], "cancel requested");

  // Only `tail` takes run ids: cancelling one changes nothing.
  const LinkedJob other = linked_job(state, "other");
  EXPECT_EQ(home.kelvane({"jobs", "cancel", other.run.id}).out, "Cancelled job " + other.run.id + ".\n");
  EXPECT_EQ(state.runs().get_run(other.run.id)->status, "queued");

  // A finished run keeps its output and error.
  home.kelvane({"jobs", "cancel", finished.job.id});
  const auto kept = state.runs().get_run(finished.run.id);
  EXPECT_EQ(kept->status, "completed");
  EXPECT_EQ(kept->output, "the answer");
  // No lifecycle event either: cancelling a job whose run has ended leaves the run's log as it
  // was.
  EXPECT_TRUE(state.runs().list_run_event_rows_after(finished.run.id, 0).empty());
}

TEST(JobsCommand, TailPrintsEveryEventOnceThenEndsWithTheRun) {
  KelvaneHome home;
  const auto state = home.state();

  const LinkedJob done = linked_job(state, "done");
  for (int i = 1; i <= 3; ++i) state.runs().append_run_event(done.run.id, {{"kind", "step"}, {"n", i}});
  state.runs().update_run_terminal(done.run.id, "completed", std::string("ok"), std::nullopt);
  const LinkedJob empty = linked_job(state, "empty");
  state.runs().update_run_terminal(empty.run.id, "failed", std::nullopt, std::string("boom"));

  // By job id and by run id alike.
  for (const std::string& id : {done.job.id, done.run.id}) {
    SCOPED_TRACE(id);
    const testing::BinaryResult r = home.kelvane({"jobs", "tail", id});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = json_lines(r.out);
    // Exactly three lines, so events that were stored before `tail` started are neither skipped
    // nor printed twice.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["event"]["n"], i + 1);
    // Compact, keys in record order.
    EXPECT_EQ(r.out.rfind("{\"id\":" + std::to_string(lines[0]["id"].get<std::int64_t>()) + ",\"run_id\":\"" +
                              done.run.id + "\",\"at\":\"",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("Z\",\"event\":{\"kind\":\"step\",\"n\":1}}\n"), std::string::npos) << r.out;
  }
  // A failed run without events prints nothing: `tail` shows events, and the error "boom" is not
  // one of them.
  EXPECT_EQ(home.kelvane({"jobs", "tail", empty.job.id}).out, "");

  // A run that is still going: events recorded while `tail` runs are
  // printed too, and `tail` ends only once the run has finished.
  const LinkedJob live = linked_job(state, "live");
  // The two earlier runs have finished, so the one claimed is `live`. The assertion comes before
  // the thread starts, since returning with an unjoined thread would end the whole program.
  ASSERT_TRUE(state.runs().claim_next_run());
  state.runs().append_run_event(live.run.id, {{"n", 1}});
  // Plays the daemon's part. The lambda holds references to `state` and `live`, so it has to be
  // joined before they go out of scope. The pauses add up to about 900 ms, which lets events
  // arrive while `tail` is running.
  std::thread daemon([&] {
    for (int i = 2; i <= 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      state.runs().append_run_event(live.run.id, {{"n", i}});
    }
    // The run finishes right after event 4, so `tail` must still print what was recorded before
    // the end when it notices the new status.
    state.runs().update_run_terminal(live.run.id, "completed", std::string("ok"), std::nullopt);
  });
  const testing::BinaryResult r = home.kelvane({"jobs", "tail", live.job.id});
  // Joined before the assertions that follow, because a failed `ASSERT` returns from the test.
  daemon.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = json_lines(r.out);
  // One event from before `tail` started plus three recorded by the thread, in the order they were
  // added.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i]["event"]["n"], i + 1);
}

}  // namespace
}  // namespace kelvane::app
