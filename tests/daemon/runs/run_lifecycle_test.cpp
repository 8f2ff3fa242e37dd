// A run's whole life with the built binaries: `kelvane daemon` serving and
// working off the queue against the stand-in hosted service, `kelvane run
// --detach` and the jobs API queueing, `kelvane jobs` following and
// cancelling.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.hpp"
#include "state/run_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/json_lines.hpp"
#include "support/kelvane_home.hpp"
#include "support/stand_in.hpp"
#include "support/terminal_process.hpp"

namespace kelvane::daemon {
namespace {

namespace hosted = kelvane::testing::hosted;
using namespace std::chrono_literals;
using testing::json_lines;

// The same text goes into the daemon's config as daemon_token and into each Authorization header
// sent here; if the two differed, the requests would be answered 401.
constexpr std::string_view kToken = "lifecycle-token-0123456789";

class RunLifecycleTest : public ::testing::Test {
 protected:
  RunLifecycleTest() {
    std::filesystem::create_directories(workspace());
    hosted::serve_catalogue(svc_);
    home_.write_config("api_base_url = \"" + svc_.base_url() + "\"\napi_key = \"k1\"\nmodel = \"m1\"\n" +
                       "daemon_token = \"" + std::string(kToken) + "\"\n");
  }

  std::filesystem::path workspace() const { return home_.path() / "work"; }

  /// Starts `kelvane daemon` on a port the system picks.
  void start_daemon() {
    // On a second call this replaces the previous process object, and base_url_ is set again
    // below, because a port picked by the system can differ from one start to the next.
    daemon_ = std::make_unique<testing::TerminalProcess>(
        KELVANE_BINARY, std::vector<std::string>{"daemon", "--port", "0"},
        testing::home_environment(home_.path()), workspace(), false);
    constexpr std::string_view listening = "kelvane daemon listening on http://";
    // A failed ASSERT leaves only this helper, not the test that called it, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(daemon_->wait_for(listening, 30s)) << daemon_->output();
    const std::size_t start = daemon_->output().find(listening) + listening.size();
    // The output arrives in pieces, so the address may be there only in part when the text before
    // it has been seen. Waiting for the line's end keeps a port such as 41235 from being read as
    // 412.
    ASSERT_TRUE(daemon_->wait_for("\n", 30s, start)) << daemon_->output();
    const std::string& out = daemon_->output();
    base_url_ = "http://" + out.substr(start, out.find_first_of("\r\n", start) - start);
  }

  testing::BinaryResult kelvane(const std::vector<std::string>& args) const {
    return home_.kelvane(args, workspace());
  }

  http::Response post_json(const std::string& target, const nlohmann::json& body) const {
    return http::Client().send({.method = "POST",
                                .url = base_url_ + target,
                                .headers = {{"Authorization", "Bearer " + std::string(kToken)},
                                            {"Content-Type", "application/json"}},
                                .body = body.dump()},
                               20s);
  }

  // Members are destroyed in reverse order, so the daemon's process object goes before the service
  // it talks to and the home it works in. Keep daemon_ below these two.
  testing::KelvaneHome home_;
  testing::StandIn svc_;
  std::unique_ptr<testing::TerminalProcess> daemon_;
  std::string base_url_;
};

TEST_F(RunLifecycleTest, ADetachedRunIsCarriedOutByTheDaemonAndFollowedToItsEnd) {
  svc_.on("POST", "/v1/chat/completions").reply(hosted::answer("Done by the daemon."));
  // No daemon is running yet, so the run can only be put in the queue; the status check below
  // relies on that.
  const testing::BinaryResult queued = kelvane({"run", "--detach", "tidy up"});
  ASSERT_EQ(queued.exit_code, 0) << queued.err;
  const std::size_t at = queued.out.find("run_");
  ASSERT_NE(at, std::string::npos) << queued.out;
  // An id is "run_" and 32 more characters, 36 in all; whatever the command prints after it is
  // left out.
  const std::string run_id = queued.out.substr(at, 36);
  EXPECT_EQ(home_.state().runs().get_run(run_id)->status, "queued");

  ASSERT_NO_FATAL_FAILURE(start_daemon());
  // `tail` waits for the daemon to take the run and ends once it has ended.
  const testing::BinaryResult tail = kelvane({"jobs", "tail", run_id});
  ASSERT_EQ(tail.exit_code, 0) << tail.err;
  const auto events = json_lines(tail.out);
  // Queued, running and completed make three events; the fourth stands for at least one event of
  // the turn itself between running and the end.
  ASSERT_GE(events.size(), 4u) << tail.out;
  EXPECT_EQ(events.front()["event"]["kind"], "queued");
  EXPECT_EQ(events[1]["event"]["status"], "running");
  EXPECT_EQ(events.back()["event"]["kind"], "lifecycle");
  EXPECT_EQ(events.back()["event"]["status"], "completed");

  const auto run = *home_.state().runs().get_run(run_id);
  EXPECT_EQ(run.status, "completed");
  EXPECT_EQ(run.output, "Done by the daemon.");

  // The daemon's own stream of the finished run holds the same events.
  const http::Response stream =
      http::Client().send({.method = "GET",
                           .url = base_url_ + "/api/runs/" + run_id + "/events?stream=true",
                           .headers = {{"Authorization", "Bearer " + std::string(kToken)}},
                           .body = {}},
                          20s);
  EXPECT_EQ(stream.status, 200);
  EXPECT_TRUE(stream.body.ends_with("event: done\ndata: [DONE]\n\n")) << stream.body;
  std::size_t streamed = 0;
  // Moving pos one past each match is what lets the search go on; without it, find would return
  // the same place forever.
  for (std::size_t pos = 0; (pos = stream.body.find("event: run_event\n", pos)) != std::string::npos; ++pos) {
    ++streamed;
  }
  EXPECT_EQ(streamed, events.size());
}

// Signal 0 delivers nothing and only asks whether the process could be signalled. Any error but
// ESRCH, such as a lack of permission, still means that it exists. An ended process that nobody
// has reaped counts as alive here, which process_ended treats differently.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST_F(RunLifecycleTest, CancellingAJobStopsItsRunningToolForReal) {
  // The shell writes its own id and then becomes the sleep through exec, so the id in pid.txt is
  // that of the sleeping process itself. The second reply is there for a turn that wrongly goes on
  // after the tool.
  svc_.on("POST", "/v1/chat/completions")
      .reply(hosted::calls("c1", "bash", R"({"command":"echo $$ > pid.txt; exec sleep 300"})"))
      .reply(hosted::answer("never reached"));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const http::Response created = post_json("/api/jobs", {{"prompt", "wait around"}, {"name", "waiter"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const nlohmann::json made = nlohmann::json::parse(created.body);
  const std::string job_id = made["job"]["id"];
  const std::string run_id = made["run"]["id"];

  const auto pid_file = workspace() / "pid.txt";
  // The redirection creates the file before echo writes to it, so the test waits for content and
  // not just for the file.
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_text(pid_file).empty(); }));
  const pid_t pid = std::stoi(testing::read_text(pid_file));
  const std::string listed = kelvane({"jobs", "list"}).out;
  EXPECT_NE(listed.find(job_id + "  running  waiter\n"), std::string::npos) << listed;

  EXPECT_EQ(kelvane({"jobs", "cancel", job_id}).out, "Cancelled job " + job_id + ".\n");
  // The daemon notices, stops the turn and records why.
  ASSERT_TRUE(testing::eventually(
      [&] { return home_.state().runs().get_run(run_id)->error == "run cancelled by daemon request"; }));
  // Asked once, without polling: by the time the run's error is recorded, the tool must already be
  // gone and reaped, since a zombie would still count as alive.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(home_.state().runs().get_job(job_id)->status, "cancelled");

  const testing::BinaryResult tail = kelvane({"jobs", "tail", job_id});
  ASSERT_EQ(tail.exit_code, 0) << tail.err;
  const auto events = json_lines(tail.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"]["note"], "active controller task aborted");
  // The cancel request's own event comes before it.
  bool requested = false;
  // The default matters because not every event has a note.
  for (const auto& e : events) requested = requested || e["event"].value("note", "") == "cancel requested";
  EXPECT_TRUE(requested) << tail.out;

  const std::string show = kelvane({"jobs", "show", job_id}).out;
  EXPECT_EQ(nlohmann::json::parse(show)["status"], "cancelled");
}

/// Whether `pid` has ended: no such process, or one that only waits to be
/// reaped by whoever adopted it.
bool process_ended(pid_t pid) {
  // An error other than ESRCH falls through to the state check, as does a process that can be
  // signalled, because a zombie can be signalled too.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The stat line holds the process name in parentheses, and the name may contain some itself, so
  // the last one is searched for. In "42 (sleep) Z 1" it is at index 9 and the state letter at
  // index 11. Text without one gives false, and a polling caller asks again.
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

/// A job whose run's tool sleeps for five minutes in a background process
/// of its shell, and that process's id.
struct SleepingJob {
  std::string job_id;
  std::string run_id;
  // To kill(), -1 means every process that may be signalled, so this default must not get into
  // sleepers_; queue_sleeping_job adds the id only after reading it from the file.
  pid_t sleeper = -1;
};

class DaemonEndTest : public RunLifecycleTest {
 protected:
  // Runs before the fixture's own members are destroyed, and also after a failed test, so that no
  // sleep outlives it by minutes.
  ~DaemonEndTest() override {
    for (const pid_t sleeper : sleepers_) {
      if (!process_ended(sleeper)) ::kill(sleeper, SIGKILL);
    }
  }

  SleepingJob queue_sleeping_job() {
    // The signal loop comes here once a round, and each round leaves its second reply unused. The
    // reset is there so that the tool call is the first answer again.
    svc_.reset("POST", "/v1/chat/completions");
    svc_.on("POST", "/v1/chat/completions")
        .reply(hosted::calls("c1", "bash", R"({"command":"sleep 300 & echo $! > pid.txt; wait"})"))
        .reply(hosted::answer("never reached"));
    const http::Response created = post_json("/api/jobs", {{"prompt", "wait around"}, {"name", "waiter"}});
    // ASSERT cannot be used in a function that returns a value, so failures are only noted and
    // callers check HasFailure() before they go on.
    EXPECT_EQ(created.status, 200) << created.body;
    const nlohmann::json made = nlohmann::json::parse(created.body);
    SleepingJob job{.job_id = made["job"]["id"], .run_id = made["run"]["id"]};
    const auto pid_file = workspace() / "pid.txt";
    EXPECT_TRUE(testing::eventually([&] { return !testing::read_text(pid_file).empty(); }));
    job.sleeper = std::stoi(testing::read_text(pid_file));
    sleepers_.push_back(job.sleeper);
    EXPECT_FALSE(process_ended(job.sleeper));
    return job;
  }

  /// The run and its job failed because the daemon stopped, and following
  /// the job ends with that failure.
  void expect_recorded_as_stopped(const SleepingJob& job) {
    const auto run = *home_.state().runs().get_run(job.run_id);
    EXPECT_EQ(run.status, "failed");
    EXPECT_EQ(run.error, "the daemon stopped before the run finished");
    EXPECT_EQ(home_.state().runs().get_job(job.job_id)->status, "failed");
    const testing::BinaryResult tail = kelvane({"jobs", "tail", job.job_id});
    ASSERT_EQ(tail.exit_code, 0) << tail.err;
    const auto events = json_lines(tail.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"]["kind"], "lifecycle");
    EXPECT_EQ(events.back()["event"]["status"], "failed");
    EXPECT_EQ(events.back()["event"]["error"], "the daemon stopped before the run finished");
  }

 private:
  std::vector<pid_t> sleepers_;
};

TEST_F(DaemonEndTest, AKilledDaemonTakesItsToolsProcessesAlongAndItsRunIsFailedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const SleepingJob job = queue_sleeping_job();
  ASSERT_FALSE(HasFailure());

  // SIGKILL cannot be caught, so the daemon gets no chance to stop its tools or to write anything
  // down.
  daemon_->signal(SIGKILL);
  EXPECT_EQ(daemon_->finish().signal, SIGKILL);
  // The shell's own child, two levels below the daemon.
  EXPECT_TRUE(testing::eventually([&] { return process_ended(job.sleeper); }));
  // Nobody was left to record the run.
  EXPECT_EQ(home_.state().runs().get_run(job.run_id)->status, "running");

  ASSERT_NO_FATAL_FAILURE(start_daemon());
  // Checked without polling, so the abandoned run has to be recorded as failed before the new
  // daemon prints its listening line.
  expect_recorded_as_stopped(job);
}

TEST_F(DaemonEndTest, ADaemonAskedToEndStopsItsRunFirst) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Otherwise the wait for pid.txt would be met at once by the previous round's file, and its
    // ended process would be taken for the new one.
    std::filesystem::remove(workspace() / "pid.txt");
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const SleepingJob job = queue_sleeping_job();
    ASSERT_FALSE(HasFailure());

    daemon_->signal(sig);
    // It still ends by the signal, once the run is recorded.
    EXPECT_EQ(daemon_->finish().signal, sig);
    EXPECT_TRUE(testing::eventually([&] { return process_ended(job.sleeper); }));
    expect_recorded_as_stopped(job);
  }
}

}  // namespace
}  // namespace kelvane::daemon
