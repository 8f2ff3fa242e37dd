// Carrying out daemon runs against the stand-in hosted service: a run from
// "queued" through "running" to "completed", "failed" or "cancelled", with
// its events, its jobs and its session.
#include "daemon/runs/run_execution.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "daemon/runs/run_worker.hpp"
#include "session/store/session_store.hpp"
#include "state/run_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/kelvane_home.hpp"
#include "support/lock_holders.hpp"
#include "support/stand_in.hpp"

namespace kelvane::daemon {
namespace {

namespace hosted = kelvane::testing::hosted;
using namespace std::chrono_literals;

// Shared by the scripted routes and the request counts, which have to name the same path.
constexpr std::string_view kHostedChatPath = "/v1/chat/completions";

// Each test gets a fresh home directory and its own service. The store and the daemon state are
// both made from home_, so what a run writes is what the checks read.
class RunExecutionTest : public ::testing::Test {
 protected:
  // The workspace has to exist because the queued runs use it as their directory. The members are
  // built before this body runs, so the service already has the base URL that write_settings puts
  // into the configuration.
  RunExecutionTest() {
    std::filesystem::create_directories(workspace());
    hosted::serve_catalogue(svc_);
    write_settings("api_key = \"k1\"\nmodel = \"m1\"\n");
  }

  // A later call has to replace the earlier settings: the case without an API key relies on the
  // key written by the constructor being gone.
  void write_settings(const std::string& extra) {
    home_.write_config("api_base_url = \"" + svc_.base_url() + "\"\n" + extra);
  }

  std::filesystem::path workspace() const { return home_.path() / "work"; }
  state::LocalState state() const { return home_.state(); }
  DaemonState daemon() const {
    return DaemonState{.state = state(),
                       .paths = home_.paths(),
                       .token = std::make_shared<const std::string>("t"),
                       .allowed_origins = std::make_shared<const std::vector<std::string>>()};
  }

  // The replies go onto one route in the order given, one for each model request the test expects
  // or wants to rule out.
  void script(std::vector<testing::Reply> replies) {
    auto route = svc_.on("POST", std::string(kHostedChatPath));
    for (auto& reply : replies) route.reply(std::move(reply));
  }

  /// A job with a queued run of `prompt`, as the jobs API leaves it.
  state::RunRecord queue_job(const std::string& prompt,
                             const std::optional<std::string>& session_id = std::nullopt) {
    // Three steps make a job: the job, the run, and the link between them. Without the link the
    // job would not follow its run's status, which job_status() checks later.
    const auto s = state();
    const auto job = s.runs().create_job("j", prompt, workspace());
    const auto run = s.runs().create_run_with_session(prompt, workspace(), session_id);
    s.runs().link_job_run(job.id, run.id, "queued");
    // Only the last job is remembered, so job_status() speaks of the most recent queue_job call.
    job_id_ = job.id;
    return run;
  }

  /// Claims the run queued last and carries it out.
  state::RunRecord execute_next() {
    // The caller must have queued a run first. Claiming is what takes it from the queue, and the
    // tests queue one at a time so that this can only be the one they mean.
    auto claimed = state().runs().claim_next_run();
    EXPECT_TRUE(claimed);
    // Copied before the record is moved into execute_run, since the lookup below still needs it.
    const std::string id = claimed->id;
    execute_run(daemon(), std::move(*claimed));
    // The outcome is read back from the store, because the claimed record describes the run as it
    // was before it was carried out.
    return *state().runs().get_run(id);
  }

  // Listing the rows after id 0 gives the run's events from the first one on.
  std::vector<nlohmann::json> events_of(const std::string& run_id) const {
    std::vector<nlohmann::json> out;
    for (auto& row : state().runs().list_run_event_rows_after(run_id, 0)) out.push_back(std::move(row.event));
    return out;
  }
  // An event without a kind shows up as an empty name, which keeps the positions of the others.
  // Each event has to be an object, since value() throws on a plain string.
  static std::vector<std::string> kinds(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("kind", ""));
    return out;
  }

  std::vector<session::SessionMetadata> sessions() const {
    return session::SessionStore(home_.paths().sessions_dir).list_sessions();
  }
  // Needs an earlier queue_job call, which sets the id.
  std::string job_status() const { return state().runs().get_job(job_id_)->status; }

  testing::KelvaneHome home_;
  testing::StandIn svc_;
  std::string job_id_;
};

TEST_F(RunExecutionTest, ACompletedRunStoresItsOutputEveryEventAndClosesItsSession) {
  script({hosted::answer("All done.")});
  queue_job("  say hi  ");
  const state::RunRecord run = execute_next();

  EXPECT_EQ(run.status, "completed");
  EXPECT_EQ(run.output, "All done.");
  EXPECT_EQ(run.error, std::nullopt);
  // The run keeps no session id; the new session is in the run's directory.
  EXPECT_EQ(run.session_id, std::nullopt);
  EXPECT_EQ(job_status(), "completed");

  const auto events = events_of(run.id);
  const auto names = kinds(events);
  // The least that has to be there is running, user_prompt, turn_complete and completed. Stopping
  // here also guards the indexes below, which count from both ends.
  ASSERT_GE(names.size(), 4u);
  // The time is copied from the event itself, so the comparison covers all the rest and fails on
  // an extra key.
  EXPECT_EQ(events.front(),
            (nlohmann::json{{"at", events.front()["at"]}, {"kind", "lifecycle"}, {"status", "running"}}));
  EXPECT_EQ(names[1], "user_prompt");
  // The prompt reaches the turn unchanged.
  EXPECT_EQ(events[1]["prompt"], "  say hi  ");
  EXPECT_EQ(names[names.size() - 2], "turn_complete");
  EXPECT_EQ(events.back(),
            (nlohmann::json{{"at", events.back()["at"]}, {"kind", "lifecycle"}, {"status", "completed"}}));
  // The number of deltas depends on how the reply is split up, so only their presence is checked.
  EXPECT_NE(std::find(names.begin(), names.end(), "assistant_delta"), names.end());

  const auto stored = sessions();
  // Stops the test before stored[0] is read from an empty list.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].cwd, workspace());
  EXPECT_EQ(stored[0].model, "m1");
  EXPECT_EQ(stored[0].close_reason, "completed");
}

// The first run only serves to leave a closed session behind, which the second run then names.
TEST_F(RunExecutionTest, ARunForASessionContinuesItAndATurnErrorFailsTheRun) {
  script({hosted::answer("first answer")});
  queue_job("start");
  execute_next();
  // The id comes from the session store, because a run that was queued without a session does not
  // record the one it made.
  const std::string session_id = sessions().at(0).id;

  // The service refuses the next request outright.
  svc_.reset("POST", kHostedChatPath);
  svc_.on("POST", std::string(kHostedChatPath)).json(400, R"({"error":{"message":"bad request"}})");
  queue_job("again", session_id);
  const state::RunRecord run = execute_next();

  EXPECT_EQ(run.status, "failed");
  ASSERT_TRUE(run.error);
  // A run that was queued with a session id keeps it, unlike the run that started the session.
  EXPECT_EQ(run.session_id, session_id);
  EXPECT_EQ(job_status(), "failed");
  const auto events = events_of(run.id);
  EXPECT_EQ(events.back()["status"], "failed");
  EXPECT_EQ(events.back()["error"], *run.error);
  // The output is the session's last error, recorded by the turn.
  const auto loaded = session::SessionStore(home_.paths().sessions_dir).load(session_id);
  // Still one session, so the second run continued the first one's and did not open its own.
  ASSERT_EQ(sessions().size(), 1u);
  // A failed turn still stores an output. It is computed here from the saved events, so the test
  // does not fix the wording of the error.
  EXPECT_EQ(run.output, summarize_session_output(loaded.events));
  EXPECT_EQ(loaded.metadata.close_reason, "failed");
}

// Runs that cannot start fail through the worker, which records why.
TEST_F(RunExecutionTest, ARunThatCannotStartIsRecordedFailedByTheWorker) {
  struct Case {
    const char* name;
    std::string settings;
    std::string prompt;
    std::optional<std::string> session_id;
    /// The run's error; a prefix when it ends in "*".
    std::string error;
  };
  // The first three rows expect the whole outermost message. In the last, the text after the colon
  // is left open, and {id} is filled in once the run has its id.
  const Case cases[] = {
      {"no API key", "model = \"m1\"\n", "p", std::nullopt, "resolve daemon runtime"},
      {"no such session", "api_key = \"k1\"\nmodel = \"m1\"\n", "p", "0123456789abcdef0123456789abcdef",
       "load daemon run session 0123456789abcdef0123456789abcdef"},
      {"unsafe session id", "api_key = \"k1\"\nmodel = \"m1\"\n", "p", "..", "load daemon run session .."},
      {"unreadable configuration", "api_key = [\n", "p", std::nullopt, "run {id} failed before execution: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the worker starts, so that it finds the settings of this case.
    write_settings(c.settings);
    const auto run = queue_job(c.prompt, c.session_id);
    ::testing::internal::CaptureStderr();
    {
      // The inner block ends the worker before standard error is collected, so its last line is in
      // the captured text and no worker lives on into the next case.
      const task::JoinHandle<void> worker = spawn_run_worker(daemon());
      ASSERT_TRUE(testing::eventually([&] { return state().runs().run_is_terminal(run.id); }));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();

    const auto failed = *state().runs().get_run(run.id);
    // The run's id is made when it is queued, so it is put in place of the four characters of {id}
    // only now.
    std::string expected = c.error;
    if (const auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, run.id);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.output, std::nullopt);
    // The star itself is dropped before the comparison, leaving the prefix.
    if (expected.ends_with("*")) {
      EXPECT_TRUE(failed.error->starts_with(expected.substr(0, expected.size() - 1))) << *failed.error;
    } else {
      EXPECT_EQ(failed.error, expected);
    }
    EXPECT_EQ(job_status(), "failed");
    const auto events = events_of(run.id);
    // Only "running" and "failed" are recorded. There is no user_prompt, so the turn never began.
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"lifecycle", "lifecycle"}));
    EXPECT_EQ(events[0]["status"], "running");
    EXPECT_EQ(events[1]["status"], "failed");
    EXPECT_EQ(events[1]["error"], *failed.error);
    // The whole chain goes to standard error, outermost first.
    EXPECT_NE(err.find("kelvane daemon worker error: " + *failed.error + ": "), std::string::npos) << err;
    // A run that fails this early must not leave a session behind, and since the cases share one
    // home this covers the earlier ones too.
    EXPECT_TRUE(sessions().empty());
  }
}

TEST_F(RunExecutionTest, ARunOnASessionAnotherProcessWorksOnFailsWithoutWritingToIt) {
  // The second reply would let the run succeed if the service were asked, so a missing refusal
  // would show in the status and in the request count.
  script({hosted::answer("first answer"), hosted::answer("not asked")});
  queue_job("start");
  execute_next();
  const std::string session_id = sessions().at(0).id;
  const std::filesystem::path dir = home_.paths().sessions_dir / session_id;
  // The parent process is alive during the test and is not this one, which makes its id fit for a
  // session held by somebody else.
  const std::string holder = std::to_string(::getppid());
  const testing::HeldLockFile marked(dir / ".session.lock", holder + "\n");
  // The log is kept as text so that a single added event would be noticed.
  const std::string log_before = testing::read_text(dir / "events.jsonl");

  const auto run = queue_job("again", session_id);
  ::testing::internal::CaptureStderr();
  {
    const task::JoinHandle<void> worker = spawn_run_worker(daemon());
    ASSERT_TRUE(testing::eventually([&] { return state().runs().run_is_terminal(run.id); }));
  }
  (void)::testing::internal::GetCapturedStderr();

  const auto failed = *state().runs().get_run(run.id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "run " + run.id + " failed before execution: session " + session_id +
                              " is in use by process " + holder);
  // Neither the log nor the other process's mark may change: a run that is turned away must not
  // remove a lock it does not own.
  EXPECT_EQ(testing::read_text(dir / "events.jsonl"), log_before);
  EXPECT_EQ(testing::read_text(dir / ".session.lock"), holder + "\n");
  // The one request is from the first run.
  EXPECT_EQ(svc_.count("POST", kHostedChatPath), 1u);
}

TEST_F(RunExecutionTest, ARunMarksItsSessionWhileItRuns) {
  // The handler is called by the service and may be on another thread than the test, so both sides
  // take the lock before touching the text.
  std::mutex mutex;
  std::string seen;
  // The model request is the moment to look: it is sent in the middle of the turn, and the turn
  // cannot go on until this handler returns.
  svc_.on("POST", std::string(kHostedChatPath)).handle([&](const testing::RecordedRequest&) {
    // The turn is under way: its session carries the daemon's mark.
    for (const auto& entry : std::filesystem::directory_iterator(home_.paths().sessions_dir)) {
      const std::filesystem::path lock = entry.path() / ".session.lock";
      if (!std::filesystem::exists(lock)) continue;
      const std::lock_guard held(mutex);
      seen = testing::read_text(lock);
    }
    return hosted::answer("done");
  });
  queue_job("go");
  EXPECT_EQ(execute_next().status, "completed");
  const std::lock_guard held(mutex);
  // The run is carried out inside the test process, so the mark is its own id and a newline.
  EXPECT_EQ(seen, std::to_string(::getpid()) + "\n");
  const std::string id = sessions().at(0).id;
  // The mark is gone once the run has ended, or the next run on this session would find it in use.
  EXPECT_FALSE(std::filesystem::exists(home_.paths().sessions_dir / id / ".session.lock"));
}

/// Standard error of this process read through a pipe while it lives, so
/// that a test can wait for a line another thread writes.
class StderrPipe {
 public:
  StderrPipe() {
    // Without O_NONBLOCK a read from the empty pipe would wait forever. The flag holds for the
    // writing end as well, so writes to a full pipe fail and the text should be read regularly.
    // O_CLOEXEC keeps child processes from inheriting the two ends.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    // The real standard error is kept under another number so that the destructor can put it back;
    // this has to happen before number 2 is redirected.
    saved_ = ::dup(2);
    ::dup2(fds_[1], 2);
  }
  ~StderrPipe() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  /// Everything written so far.
  const std::string& text() {
    char buffer[4096];
    ssize_t n = 0;
    // The loop ends when the pipe is empty, where read returns -1. The text is kept between calls,
    // so a line that arrives in two parts is still found whole.
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0)
      text_.append(buffer, static_cast<std::size_t>(n));
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

TEST_F(RunExecutionTest, TheWorkerOutlastsADatabaseItCannotRead) {
  const std::filesystem::path db = home_.paths().state_db_path;
  // Made while the database is still good; the worker is to meet the broken file later, while
  // reading its queue.
  const DaemonState worker_daemon = daemon();
  // SQLite keeps its log and shared memory in two files beside the database. Left behind, they
  // would belong to a database that is no longer there.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  // The file does not begin with the SQLite header, so it cannot be read as a database.
  testing::write_text(db, std::string(8192, 'x'));

  // Declared before the worker and thus destroyed after it, so the worker never writes to a pipe
  // that has been closed.
  StderrPipe err;
  const task::JoinHandle<void> worker = spawn_run_worker(worker_daemon);
  const std::string line = "kelvane daemon queue error: open sqlite state at " + db.string() + ": ";
  // Waiting for the line proves that the worker has met the broken file before it is replaced. The
  // text has to start with it, so nothing may be reported earlier.
  ASSERT_TRUE(testing::eventually([&] { return err.text().starts_with(line); })) << err.text();

  // The database comes back; a run queued now is still taken.
  std::filesystem::remove(db);
  // Without an API key the run fails at once and needs no reply from the service. Its error is
  // enough to show that the worker took it.
  write_settings("model = \"m1\"\n");
  const auto run = queue_job("p");
  EXPECT_TRUE(testing::eventually([&] { return state().runs().run_is_terminal(run.id); }));
  EXPECT_EQ(state().runs().get_run(run.id)->error, "resolve daemon runtime");
}

/// A run carried out on a thread of its own, for tests that cancel it.
/// Dropping it stops a run that is still going, so that a failed test
/// never waits for a turn that nobody cancelled.
class BackgroundRun {
 public:
  explicit BackgroundRun(DaemonState daemon) {
    // Claimed before the thread starts, so the run has already left the queue when the constructor
    // returns and a test may cancel it at once.
    auto claimed = daemon.state.runs().claim_next_run();
    EXPECT_TRUE(claimed);
    // The launch policy matters: a deferred call would not begin until somebody waited for it. The
    // thread owns its daemon state and its run, both moved into the function.
    done_ = std::async(std::launch::async, [daemon = std::move(daemon), run = std::move(*claimed),
                                            stop = stop_.get_token()] { execute_run(daemon, run, stop); });
  }
  /// True once the run has ended; the limit only keeps a run that does not
  /// stop from hanging the test.
  bool ended() { return done_.wait_for(60s) == std::future_status::ready; }
  ~BackgroundRun() {
    // The stop has to be requested before the wait, or the wait would last as long as the run
    // does.
    stop_.request_stop();
    if (done_.valid()) done_.wait();
  }

 private:
  std::stop_source stop_;
  std::future<void> done_;
};

// Signal 0 sends nothing and only asks whether the process is there. ESRCH means that it is not;
// another error, such as a lack of permission, still means that it exists. A killed process that
// nobody has waited for counts as existing too.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST_F(RunExecutionTest, CancellingKillsTheRunningToolsProcessesAndRecordsTheAbort) {
  // The shell writes its own id and then becomes the sleep through exec, which keeps the id. The
  // file therefore names the very process that has to be killed.
  script({hosted::calls("c1", "bash", R"({"command":"echo $$ > pid.txt; exec sleep 300"})"),
          hosted::answer("never reached")});
  const auto run = queue_job("wait a while");
  BackgroundRun background(daemon());
  const auto pid_file = workspace() / "pid.txt";
  // The shell creates the file before it writes the id, so waiting for the file alone could read
  // an empty text.
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_text(pid_file).empty(); }));
  const pid_t pid = std::stoi(testing::read_text(pid_file));
  // If the process were already gone, its absence after the cancellation would prove nothing.
  ASSERT_TRUE(process_exists(pid));

  // What the cancel request writes.
  ASSERT_TRUE(state().runs().cancel_active_run(run.id, "cancel requested"));
  ASSERT_TRUE(background.ended()) << "the run did not stop";

  // The run may only end after its tool's process is gone, so this is checked once without
  // polling.
  EXPECT_FALSE(process_exists(pid));
  const auto cancelled = *state().runs().get_run(run.id);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.output, std::nullopt);
  // The stored error is the text of the execution, not the reason given to cancel_active_run
  // above.
  EXPECT_EQ(cancelled.error, "run cancelled by daemon request");
  EXPECT_EQ(job_status(), "cancelled");
  const auto events = events_of(run.id);
  EXPECT_EQ(events.back()["note"], "active controller task aborted");
  EXPECT_EQ(events.back()["status"], "cancelled");
  const auto names = kinds(events);
  // The tool had started but the turn never completed, so the cancellation fell between the two.
  EXPECT_NE(std::find(names.begin(), names.end(), "tool_started"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "turn_complete"), names.end());
  EXPECT_EQ(sessions().at(0).close_reason, "cancelled");
  // Only the request that led to the tool call was made; its result was never sent back to the
  // model.
  EXPECT_EQ(svc_.count("POST", kHostedChatPath), 1u);
}

TEST_F(RunExecutionTest, CancellingAbandonsTheModelRequestMidStream) {
  // The reply stops after its first piece and would stay open for ten
  // minutes.
  script({testing::Reply::sse(
      {hosted::content_delta("Hel"), testing::pause(600s), hosted::finish("stop"), hosted::done()})});
  const auto run = queue_job("talk slowly");
  BackgroundRun background(daemon());
  // A stored delta shows that the first piece has arrived, so the cancellation meets an open
  // stream and not a request still waiting for its answer.
  ASSERT_TRUE(testing::eventually([&] {
    const auto names = kinds(events_of(run.id));
    return std::find(names.begin(), names.end(), "assistant_delta") != names.end();
  }));

  ASSERT_TRUE(state().runs().cancel_active_run(run.id, "cancel requested"));
  // ended() waits for at most 60 seconds and the stream pauses for 600, so a run that sat out the
  // pause would fail here.
  ASSERT_TRUE(background.ended()) << "the model request was not abandoned";

  const auto names = kinds(events_of(run.id));
  // The stream's finish was never received, so no turn may be recorded as complete.
  EXPECT_EQ(std::find(names.begin(), names.end(), "turn_complete"), names.end());
  EXPECT_EQ(state().runs().get_run(run.id)->error, "run cancelled by daemon request");
}

}  // namespace
}  // namespace kelvane::daemon
