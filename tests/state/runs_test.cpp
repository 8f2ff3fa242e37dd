/*
 * Checks how runs, jobs and run events move through the SQLite store. A run starts as queued, is
 * claimed into running and ends through a terminal update, a cancel or a failure as abandoned;
 * link_job_run ties a job to a run, and from then on a status change or cancel can reach one
 * through the other. Events are read per run, after an id used as a cursor. Creation order matters
 * in many tests, since claims take the oldest queued run while listings put the newest first. The
 * last tests cover query plans, locking and the indexes added to an older database.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "sqlite/sqlite.hpp"
#include "state/record_json_value.hpp"
#include "state/run_store.hpp"
#include "state_fixture.hpp"

namespace kelvane::state {
namespace {

// GoogleTest builds a new fixture object for each test. Expectations such as an empty queue or a
// first event id of 1 need a database that starts empty.
class RunsTest : public StateTest {};

TEST_F(RunsTest, CreateRunQueuesItWithAndWithoutSession) {
  const auto plain = state_.runs().create_run("do it", "/work/x");
  EXPECT_TRUE(ids::has_id_form(plain.id, "run_"));
  EXPECT_EQ(plain.status, "queued");
  EXPECT_EQ(plain.created_at, plain.updated_at);
  // Equality with the returned record means the timestamps must survive being written as text and
  // parsed again without losing precision.
  EXPECT_EQ(state_.runs().get_run(plain.id), plain);

  const auto with = state_.runs().create_run_with_session("again", "/work/y", std::string("abc"));
  EXPECT_EQ(state_.runs().get_run(with.id)->session_id, "abc");

  // session_id is left out when absent, while output and error are null.
  EXPECT_EQ(to_json_value(plain).contains("session_id"), false);
  EXPECT_TRUE(to_json_value(plain)["output"].is_null());
  EXPECT_EQ(to_json_value(with)["session_id"], "abc");
}

TEST_F(RunsTest, CwdThatIsNotUtf8IsStoredWithReplacementCharacter) {
  // The byte 0xFF can never occur in UTF-8. It is stored as U+FFFD, the bytes EF BF BD, so the
  // column still holds valid text.
  const auto run = state_.runs().create_run("p", std::filesystem::path("/w/\xff"));
  EXPECT_EQ(state_.runs().get_run(run.id)->cwd, "/w/\xEF\xBF\xBD");
}

TEST_F(RunsTest, ClaimTakesOldestQueuedOnceAndNothingWhenNoneQueued) {
  EXPECT_EQ(state_.runs().claim_next_run(), std::nullopt);
  const auto first = state_.runs().create_run("first", "/w");
  const auto second = state_.runs().create_run("second", "/w");
  const auto claimed = state_.runs().claim_next_run();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, first.id);
  EXPECT_EQ(claimed->status, "running");
  // The first claim moved its run to running, so the next claim passes over it and finds the
  // second.
  EXPECT_EQ(state_.runs().claim_next_run()->id, second.id);
  EXPECT_EQ(state_.runs().claim_next_run(), std::nullopt);
}

TEST_F(RunsTest, TwoThreadsClaimingNeverTakeOneRunTwice) {
  constexpr int kRuns = 40;
  for (int i = 0; i < kRuns; ++i) state_.runs().create_run("p" + std::to_string(i), "/w");
  std::mutex mutex;
  std::vector<std::string> claimed;
  std::vector<std::string> failures;
  auto worker = [&] {
    // Each worker has its own LocalState on the same file, so the two compete through the database
    // and not through a shared object.
    LocalState mine(state_.path());
    try {
      while (auto run = mine.runs().claim_next_run()) {
        // The claim in the loop condition has already finished here. The mutex guards just the two
        // vectors, so the claims themselves can overlap.
        std::lock_guard lock(mutex);
        claimed.push_back(run->id);
      }
    } catch (const Error& e) {
      // An exception that left the thread function would end the process through std::terminate,
      // so the text is kept and reported after the joins.
      std::lock_guard lock(mutex);
      failures.push_back(e.full_text());
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  // Both joins must come before the vectors are read below without the mutex.
  a.join();
  b.join();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kRuns));
  // The set drops repeats. 40 claims with 40 distinct ids mean that each run was taken exactly
  // once.
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), static_cast<std::size_t>(kRuns));
}

TEST_F(RunsTest, TerminalUpdateCutsOutputAndError) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::optional<std::string> stored_output;
    std::optional<std::string> stored_error;
  };
  const std::string marker = "\n...[truncated]";
  // Limits are in bytes, 32768 for output and 8192 for error, and the marker is added on top of
  // them. In the third case 32767 + 3 = 32770 bytes is too long and a cut at 32768 would fall
  // inside the euro sign, so the cut moves back to 32767.
  const Case cases[] = {
      {"exact limits stay whole", std::string(32768, 'a'), std::string(8192, 'e'), std::string(32768, 'a'),
       std::string(8192, 'e')},
      {"one byte over is cut", std::string(32769, 'a'), std::string(8193, 'e'),
       std::string(32768, 'a') + marker, std::string(8192, 'e') + marker},
      {"cut never splits a character", std::string(32767, 'a') + euro, std::nullopt,
       std::string(32767, 'a') + marker, std::nullopt},
      {"empty stays empty, absent is null", std::string(), std::nullopt, std::string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = state_.runs().create_run("p", "/w");
    // The run goes straight from queued to completed; the update does not require a claim first.
    state_.runs().update_run_terminal(run.id, "completed", c.output, c.error);
    const auto stored = state_.runs().get_run(run.id);
    EXPECT_EQ(stored->output, c.stored_output);
    EXPECT_EQ(stored->error, c.stored_error);
    EXPECT_EQ(stored->status, "completed");
  }
  // The marker is 15 bytes, one newline, three dots and eleven for the bracketed word, so the
  // longest stored output is 32768 + 15 = 32783 bytes.
  EXPECT_EQ((std::string(32768, 'a') + marker).size(), 32783u);
}

TEST_F(RunsTest, TerminalStatesAndUnknownIds) {
  const auto run = state_.runs().create_run("p", "/w");
  EXPECT_FALSE(state_.runs().run_is_terminal(run.id));
  state_.runs().update_run_terminal(run.id, "failed", std::nullopt, std::string("boom"));
  EXPECT_TRUE(state_.runs().run_is_terminal(run.id));
  // An unknown id reads as not terminal, so false does not prove that the run exists.
  EXPECT_FALSE(state_.runs().run_is_terminal("run_missing"));
  EXPECT_EQ(state_.runs().get_run("run_missing"), std::nullopt);
  EXPECT_NO_THROW(state_.runs().update_run_terminal("run_missing", "completed", std::nullopt, std::nullopt));
}

TEST_F(RunsTest, ListRunsIsNewestFirstAndCapped) {
  // 105 runs are five more than the cap, so a request for 500 must come back with 100. A limit of
  // 0 means no rows, not unlimited.
  for (int i = 0; i < 105; ++i) state_.runs().create_run("p", "/w");
  EXPECT_EQ(state_.runs().list_runs(500).size(), 100u);
  EXPECT_EQ(state_.runs().list_runs(0).size(), 0u);
  const auto two = state_.runs().list_runs(2);
  ASSERT_EQ(two.size(), 2u);
  // Runs created in quick succession may carry equal times, so this allows a tie.
  EXPECT_GE(two[0].created_at, two[1].created_at);
}

TEST_F(RunsTest, UnreadableCreatedAtFailsTheWholeListing) {
  state_.runs().create_run("p", "/w");
  // Raw SQL is used to plant a time that cannot be parsed. The readable run beside it shows that
  // the listing throws instead of skipping the bad row.
  exec(
      "INSERT INTO daemon_runs (id, prompt, cwd, status, created_at, updated_at) VALUES ('run_bad', 'p', "
      "'/w', "
      "'queued', 'yesterday', 'yesterday')");
  EXPECT_EQ(error_text([&] { state_.runs().list_runs(10); }),
            "invalid stored time `yesterday`: input contains invalid characters");
}

TEST_F(RunsTest, JobsAreCreatedTrimmedLinkedAndFollowTheirRun) {
  // Only the name is trimmed; spaces in a prompt may matter, so it is stored as given.
  const auto job = state_.runs().create_job("  nightly  ", "  keep spaces  ", "/w");
  EXPECT_TRUE(ids::has_id_form(job.id, "job_"));
  EXPECT_EQ(job.name, "nightly");
  EXPECT_EQ(job.prompt, "  keep spaces  ");
  EXPECT_EQ(job.status, "created");
  EXPECT_EQ(state_.runs().get_job(job.id), job);
  EXPECT_EQ(state_.runs().run_id_for_job_or_run(job.id), std::nullopt);

  const auto run = state_.runs().create_run_with_session(job.prompt, job.cwd, std::nullopt);
  // Linking stores the run id on the job. Until then the lookup by job id gives nothing, and
  // update_job_for_run below can find the job only through this link.
  state_.runs().link_job_run(job.id, run.id, "queued");
  EXPECT_EQ(state_.runs().get_job(job.id)->run_id, run.id);
  EXPECT_EQ(state_.runs().run_id_for_job_or_run(job.id), run.id);
  // A run id resolves to itself, so a caller can pass either kind of id.
  EXPECT_EQ(state_.runs().run_id_for_job_or_run(run.id), run.id);
  EXPECT_EQ(state_.runs().run_id_for_job_or_run("nothing"), std::nullopt);

  state_.runs().update_job_for_run(run.id, "running");
  EXPECT_EQ(state_.runs().get_job(job.id)->status, "running");
  EXPECT_EQ(state_.runs().list_jobs().size(), 1u);
}

TEST_F(RunsTest, CancelJobAndRunWritesStatusErrorAndOneLifecycleEvent) {
  // With no linked run, just the job changes and no event is written.
  const auto lone = state_.runs().create_job("lone", "p", "/w");
  state_.runs().cancel_job_and_run(lone.id);
  EXPECT_EQ(state_.runs().get_job(lone.id)->status, "cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM daemon_run_events"), 0);

  const auto job = state_.runs().create_job("linked", "p", "/w");
  const auto run = state_.runs().create_run("p", "/w");
  // The lone job put nothing in the queue, so this claim must return the new run. It makes the run
  // active before the cancel.
  ASSERT_EQ(state_.runs().claim_next_run()->id, run.id);
  state_.runs().link_job_run(job.id, run.id, "running");
  state_.runs().cancel_job_and_run(job.id);
  const auto stored = state_.runs().get_run(run.id);
  EXPECT_EQ(stored->status, "cancelled");
  EXPECT_EQ(stored->output, std::nullopt);
  EXPECT_EQ(stored->error, "cancel requested");
  const auto events = state_.runs().list_run_event_rows_after(run.id, 0);
  ASSERT_EQ(events.size(), 1u);
  const auto text = json::dump_compact(events[0].event);
  // The time in "at" varies between runs of the test, so the text is checked on both sides of it.
  // The remaining keys follow in sorted order.
  EXPECT_EQ(text.rfind("{\"at\":\"", 0), 0u);
  EXPECT_NE(text.find("\",\"kind\":\"lifecycle\",\"note\":\"cancel requested\",\"status\":\"cancelled\"}"),
            std::string::npos)
      << text;

  EXPECT_NO_THROW(state_.runs().cancel_job_and_run("job_missing"));
}

// A late cancel used to overwrite a finished run's record, losing its output.
TEST_F(RunsTest, CancellingTheJobOfAFinishedRunKeepsTheRunsRecord) {
  struct Case {
    const char* status;
    std::optional<std::string> output;
    std::optional<std::string> error;
  };
  // The third case is already cancelled but with a different error text, so an overwrite by
  // "cancel requested" would show even though the status would not change.
  const Case cases[] = {{"completed", "the answer", std::nullopt},
                        {"failed", "partial", "model gone"},
                        {"cancelled", std::nullopt, "run cancelled by daemon request"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto job = state_.runs().create_job("finished", "p", "/w");
    const auto run = state_.runs().create_run("p", "/w");
    state_.runs().update_run_terminal(run.id, c.status, c.output, c.error);
    // The run is finished before the job is linked, so the cancel meets a job whose run has
    // nothing left to stop.
    state_.runs().link_job_run(job.id, run.id, c.status);
    state_.runs().cancel_job_and_run(job.id);
    const auto stored = state_.runs().get_run(run.id);
    EXPECT_EQ(stored->status, c.status);
    EXPECT_EQ(stored->output, c.output);
    EXPECT_EQ(stored->error, c.error);
    EXPECT_TRUE(state_.runs().list_run_event_rows_after(run.id, 0).empty());
    // False reports that nothing was changed, both for a finished run and, below, for an unknown
    // id.
    EXPECT_FALSE(state_.runs().cancel_active_run(run.id, "cancel requested"));
  }
  EXPECT_FALSE(state_.runs().cancel_active_run("run_missing", "cancel requested"));
}

TEST_F(RunsTest, OnlyARunStillRunningIsFailedAsAbandoned) {
  const auto first = state_.runs().create_run("first", "/w");
  const auto second = state_.runs().create_run("second", "/w");
  const auto finished = state_.runs().create_run("finished", "/w");
  // Claims go oldest first, so these three take first, second and finished. The queued run is
  // created only afterwards, which keeps it out of the claims.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(state_.runs().claim_next_run());
  state_.runs().update_run_terminal(finished.id, "completed", std::string("done"), std::nullopt);
  const auto queued = state_.runs().create_run("queued", "/w");

  std::vector<std::string> running;
  for (const auto& run : state_.runs().list_running_runs()) running.push_back(run.id);
  // Running runs are listed oldest first, the opposite of list_runs.
  EXPECT_EQ(running, (std::vector<std::string>{first.id, second.id}));

  EXPECT_TRUE(state_.runs().fail_running_run(first.id, "gone"));
  // The first call already moved the run to failed, so the second finds it no longer running and
  // must leave "gone" in place.
  EXPECT_FALSE(state_.runs().fail_running_run(first.id, "gone again"));
  const auto failed = *state_.runs().get_run(first.id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "gone");
  EXPECT_EQ(failed.output, std::nullopt);
  EXPECT_EQ(state_.runs().get_run(queued.id)->status, "queued");
  EXPECT_FALSE(state_.runs().fail_running_run(queued.id, "x"));
  EXPECT_FALSE(state_.runs().fail_running_run(finished.id, "x"));
  EXPECT_EQ(state_.runs().get_run(finished.id)->output, "done");
  EXPECT_FALSE(state_.runs().fail_running_run("run_missing", "x"));
  // Only the second run is left: the first has failed, one is completed and one is still queued.
  EXPECT_EQ(state_.runs().list_running_runs().size(), 1u);
}

TEST_F(RunsTest, RunEventsAreReadAfterACursorInOrder) {
  // With no events the latest id is 0, which is also the cursor that reads from the beginning. No
  // run row is needed for an event's run id.
  EXPECT_EQ(state_.runs().latest_run_event_id("run_a"), 0);
  state_.runs().append_run_event("run_a", {{"kind", "x"}, {"at", "t"}});
  // Ids are shared by all runs. This event takes id 2, so run_a ends up with 1 and 3, and a reader
  // must not expect its ids to be consecutive.
  state_.runs().append_run_event("run_b", {{"n", 1}});
  state_.runs().append_run_event("run_a", {{"n", 2}});
  const auto all = state_.runs().list_run_event_rows_after("run_a", 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 1);
  EXPECT_EQ(all[1].id, 3);
  // Keys come out sorted whatever order the caller built them in.
  EXPECT_EQ(text("SELECT event_json FROM daemon_run_events WHERE id = 1"), R"({"at":"t","kind":"x"})");
  EXPECT_EQ(state_.runs().latest_run_event_id("run_a"), 3);
  // The cursor is exclusive: passing the last id seen, 1, returns event 3 and not event 1 again.
  const auto after = state_.runs().list_run_event_rows_after("run_a", 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].event, nlohmann::json({{"n", 2}}));
  // The stored column writes UTC as +00:00, whereas the JSON forms of a record end in Z.
  EXPECT_NE(text("SELECT at FROM daemon_run_events WHERE id = 1").find("+00:00"), std::string::npos);
}

TEST_F(RunsTest, OversizedRunEventIsCutAndReadsBackAsString) {
  // {"a":"<n x>"} is n + 8 bytes.
  const std::string marker = "\"...[truncated]\"}";
  // This event is exactly 65536 bytes and stays whole; the next is 65537, one over the limit.
  state_.runs().append_run_event("r", {{"a", std::string(65536 - 8, 'x')}});
  state_.runs().append_run_event("r", {{"a", std::string(65537 - 8, 'x')}});
  // Byte 65536 inside a two-byte character: the cut steps back before it.
  state_.runs().append_run_event("r", {{"a", std::string(65536 - 7, 'x') + "\xC3\xA9"}});
  const auto events = state_.runs().list_run_event_rows_after("r", 0);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].event->is_object());
  // The cut leaves text that no longer parses as JSON, so the event is handed back as a string and
  // not as an object.
  ASSERT_TRUE(events[1].event->is_string());
  const auto cut = events[1].event->get<std::string>();
  // The kept 65536 bytes plus the 17-byte marker make 65553. The third event keeps one byte less,
  // since its last character would have been split.
  EXPECT_EQ(cut.size(), 65553u);
  EXPECT_EQ(cut.substr(cut.size() - marker.size()), marker);
  const auto stepped = events[2].event->get<std::string>();
  EXPECT_EQ(stepped.size(), 65535u + marker.size());
  // The record's JSON carries it as a string ending in the escaped marker.
  const auto compact = to_compact_json(events[1]);
  // The marker's own quotes are escaped inside the string value. The final quote closes that value
  // and the last brace closes the record, with event as its last field.
  const std::string end = R"(\"...[truncated]\"}"})";
  EXPECT_EQ(compact.substr(compact.size() - end.size()), end);
}

// --- What the daemon's idle claim and /health read ----------------------------

/// The plan SQLite makes for `sql`, its steps joined by "; ".
std::string query_plan(LocalState& state, std::string_view sql) {
  // EXPLAIN QUERY PLAN returns one row per step, with the readable description in column 3. The
  // query itself is not run.
  auto conn = state.connect();
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
  std::string plan;
  while (stmt.step()) plan += (plan.empty() ? "" : "; ") + stmt.column_text(3);
  return plan;
}

TEST_F(RunsTest, QueueHeadStatusesAndRunEventsAreReadThroughTheirIndexes) {
  struct Case {
    std::string_view sql;
    std::string_view plan;
  };
  // A covering index is read without the table rows, so no prompt is read
  // through; the queue head reads the one row it finds, for its id.
  const Case cases[] = {
      {run_sql::kQueueHead, "SEARCH daemon_runs USING INDEX daemon_runs_status_created (status=?)"},
      {run_sql::kFirstStatus, "SEARCH daemon_runs USING COVERING INDEX daemon_runs_status_created"},
      {run_sql::kNextStatus, "SEARCH daemon_runs USING COVERING INDEX daemon_runs_status_created (status>?)"},
      {run_sql::kNewestOfStatus,
       "SEARCH daemon_runs USING COVERING INDEX daemon_runs_status_created (status=?)"},
      {run_sql::kLatestRunEvent,
       "SEARCH daemon_run_events USING COVERING INDEX daemon_run_events_run (run_id=?)"},
      {run_sql::kRunEventsAfter,
       "SEARCH daemon_run_events USING INDEX daemon_run_events_run (run_id=? AND rowid>?)"},
  };
  // The match is on the whole plan, so an extra step such as a sort in a temporary B-tree fails
  // too. The wording belongs to SQLite and may differ in another release of it.
  for (const Case& c : cases) EXPECT_EQ(query_plan(state_, c.sql), c.plan) << c.sql;
}

TEST_F(RunsTest, NewestStatusesAreThoseOfTheNewestRuns) {
  // list_runs serves as the reference: the status query must give the same statuses in the same
  // order without loading whole runs.
  const auto statuses_of = [](const std::vector<RunRecord>& runs) {
    std::vector<std::string> out;
    for (const RunRecord& run : runs) out.push_back(run.status);
    return out;
  };
  EXPECT_EQ(state_.runs().newest_run_statuses(100), std::vector<std::string>{});
  // Statuses interleaved in time, more runs than the cap, one status that is
  // none of the usual ones.
  const char* const statuses[] = {"completed", "running", "queued", "failed", "cancelled", "odd"};
  // As 7 leaves remainder 1 when divided by 6, the index steps through the six statuses in turn,
  // so neighbouring runs always differ in status.
  for (int i = 0; i < 130; ++i) {
    const auto run = state_.runs().create_run("p", "/w");
    // The update stores whatever status it is given, which lets the test place "running", "queued"
    // and "odd" directly.
    state_.runs().update_run_terminal(run.id, statuses[(i * 7) % 6], std::nullopt, std::nullopt);
  }
  // The limits cover none, one, a few, the cap of 100 and a request beyond it, where both
  // functions must stop at the same point.
  for (const std::uint64_t limit : {0u, 1u, 5u, 100u, 500u}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(state_.runs().newest_run_statuses(limit), statuses_of(state_.runs().list_runs(limit)));
  }
}

TEST_F(RunsTest, AClaimOnAnEmptyQueueTakesNoWriteLock) {
  // A completed run makes the table non-empty, so the claim has to find that no row is queued
  // rather than that there are no rows.
  const auto done = state_.runs().create_run("p", "/w");
  state_.runs().update_run_terminal(done.id, "completed", std::string("out"), std::nullopt);
  // Another process's long write is under way.
  auto writer = state_.connect();
  // BEGIN IMMEDIATE takes the write lock at once instead of waiting for a first write. Other
  // connections can still read, so a claim that looks before it starts writing can return.
  writer.execute_batch("BEGIN IMMEDIATE");
  // Waiting for the lock would end in a busy error after the time-out.
  EXPECT_EQ(state_.runs().claim_next_run(), std::nullopt);
  writer.execute_batch("ROLLBACK");
}

TEST(RunIndexMigration, AnOldDatabaseGainsTheIndexesAndKeepsItsRuns) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.sqlite";
  {
    // The layout of a database made before the indexes.
    auto conn = sqlite::Connection::open(path);
    // The tables are built by hand, without the indexes, and the connection closes at the end of
    // this block before LocalState opens the file. The two runs are one second apart so that their
    // order is certain.
    conn.execute_batch(
        "CREATE TABLE daemon_runs (id TEXT PRIMARY KEY, prompt TEXT NOT NULL, cwd TEXT NOT NULL, session_id "
        "TEXT, status TEXT NOT NULL, output TEXT, error TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT "
        "NULL);"
        "CREATE TABLE daemon_run_events (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL, at TEXT "
        "NOT NULL, event_json TEXT NOT NULL);"
        "INSERT INTO daemon_runs VALUES ('run_a', 'p', '/w', NULL, 'completed', 'o', NULL, "
        "'2025-03-04T05:06:07+00:00', '2025-03-04T05:06:07+00:00');"
        "INSERT INTO daemon_runs VALUES ('run_b', 'p', '/w', NULL, 'queued', NULL, NULL, "
        "'2025-03-04T05:06:08+00:00', '2025-03-04T05:06:08+00:00');"
        "INSERT INTO daemon_run_events (run_id, at, event_json) VALUES ('run_a', "
        "'2025-03-04T05:06:07+00:00', '{}');");
  }
  LocalState state = LocalState::open(path);
  {
    auto conn = state.connect();
    // SQLite makes an index of its own for the TEXT primary key and records it with a NULL sql, so
    // that condition leaves only indexes made by CREATE INDEX. The inner ORDER BY settles the
    // order of the joined names.
    auto stmt = conn.prepare(
        "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
        "tbl_name IN ('daemon_runs', 'daemon_run_events') AND sql IS NOT NULL ORDER BY name)");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_text(0), "daemon_run_events_run daemon_runs_status_created");
  }
  EXPECT_EQ(query_plan(state, run_sql::kQueueHead),
            "SEARCH daemon_runs USING INDEX daemon_runs_status_created (status=?)");
  // run_b is newer and so comes first. This has to be read before the claim below, which turns its
  // status from queued to running.
  EXPECT_EQ(state.runs().newest_run_statuses(100), (std::vector<std::string>{"queued", "completed"}));
  EXPECT_EQ(state.runs().claim_next_run()->id, "run_b");
  EXPECT_EQ(state.runs().list_run_event_rows_after("run_a", 0).size(), 1u);
}

}  // namespace
}  // namespace kelvane::state
