// The background synchroniser against the stand-in service: what each pass
// sends, in which batches, what it records on disk, and what a failure
// leaves for the next pass.

#include "sync/session_sync.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "context/context_store.hpp"
#include "log/log.hpp"
#include "session/record/session_event.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/session_store.hpp"
#include "state/artifact_store.hpp"
#include "state/memory_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_marker.hpp"

namespace kelvane::sync {
namespace {

namespace stdfs = std::filesystem;
namespace hosted = kelvane::testing::hosted;
using kelvane::testing::read_text;
using kelvane::testing::RecordedRequest;
using kelvane::testing::Reply;
using kelvane::testing::StandIn;
using kelvane::testing::write_text;
using session::SessionEvent;

// Distinctive, so that a look through the log finds it wherever it leaks.
constexpr const char* kApiKey = "sk-sync-test-9f3a7c";

// Seconds count from 10:00:00 UTC on 1 May 2024, so test times are small numbers and do not depend
// on the clock of the machine. at_second(551), for example, is 10:09:11, the text that the first
// event test expects in the request.
time::Timestamp at_second(int seconds) {
  return time::Timestamp{} + std::chrono::seconds(1714557600 + seconds);
}

SessionEvent user_message(std::string text, int seconds) {
  return SessionEvent::UserMessage{at_second(seconds), std::move(text), std::nullopt};
}

// The added slashes have to be dropped by the client, since the path helpers below expect a single
// "/" after the host. The retry step is cut to one millisecond because a push answered with 429 is
// tried again, and the fault test would otherwise spend its time waiting.
std::shared_ptr<const client::OpenAiClient> client_for(const StandIn& svc) {
  config::RuntimeConfig cfg;
  cfg.api_base_url = svc.base_url() + "//";  // trailing "/" make no difference
  cfg.api_key = kApiKey;
  cfg.model = "m1";
  client::ClientTuning tuning;
  tuning.push_retry_step = std::chrono::milliseconds(1);
  return std::make_shared<const client::OpenAiClient>(cfg, tuning);
}

std::string events_path(std::string_view remote_id) {
  return "/v1/kelvane/sessions/" + std::string(remote_id) + "/events";
}
std::string handles_path(std::string_view remote_id) {
  return "/v1/kelvane/sessions/" + std::string(remote_id) + "/context-handles";
}
std::string artifacts_path(std::string_view remote_id) {
  return "/v1/kelvane/sessions/" + std::string(remote_id) + "/artifacts";
}
constexpr const char* kGlobalStatePath = "/v1/kelvane/global-state";

// The tests share a temporary directory, a log file and, on demand, a state database. sync_for()
// builds a new synchroniser on each call, so whatever one pass passes on to the next has to go
// through the session files, the markers or the database, just as it would after a restart.
class SessionSyncTest : public ::testing::Test {
 protected:
  // The log is set up before a test body runs, so the lines written while sessions are created are
  // caught as well. Debug level is needed because tests count messages of successful steps, such
  // as "synced context handles", besides the warnings.
  SessionSyncTest() {
    log_path_ = dir_.path() / "kelvane.log";
    log::init_file(log_path_, log::Filter::parse("kelvane=debug,warn"));
  }

  stdfs::path sessions() const { return dir_.path() / "sessions"; }
  // A new store for each call, so a test gets its view of a session from the directory and not
  // from a store that an earlier step used.
  session::SessionStore store() const { return session::SessionStore(sessions()); }

  // Opened on first use, then kept for the rest of the test. Tests that never ask for state run
  // without creating a state.sqlite. The contents outlast a removal of the sessions directory,
  // because the database lies beside it.
  state::LocalState& db() {
    if (!db_) db_.emplace(state::LocalState::open(dir_.path() / "state.sqlite"));
    return *db_;
  }

  /// A session registered as `remote_id` (none: local only) holding
  /// `events` user messages, the last one (its "updated_at") at `seconds`,
  /// of which the service holds the first `acknowledged`.
  std::string session_with(std::optional<std::string> remote_id, std::size_t events, int seconds = 1000,
                           std::uint64_t acknowledged = 0) const {
    session::NewSession made{.cwd = "/work/shop", .model = "m1", .api_base_url = "u"};
    if (remote_id) {
      made.register_remote = [id = *remote_id](const protocol::RemoteSessionCreateRequest&, std::stop_token) {
        protocol::RemoteSessionView view;
        view.id = id;
        return view;
      };
    }
    const session::SessionHandle handle = store().create_session(made);
    std::vector<SessionEvent> batch;
    for (std::size_t i = 0; i < events; ++i) {
      // Events are one second apart and end at `seconds`: three events with seconds = 1000 are
      // dated 998, 999 and 1000. The subtraction is done on unsigned values and cannot wrap, since
      // i stays below `events`.
      batch.push_back(user_message("m" + std::to_string(i), seconds - static_cast<int>(events - 1 - i)));
    }
    // With no events nothing is appended and `seconds` has no effect, so tests that depend on the
    // order of sessions give each one at least one event.
    if (!batch.empty()) handle.append_events_batch(std::move(batch));
    if (acknowledged != 0) handle.set_remote_sync_seq(acknowledged);
    // This is the local id, which names the directory below sessions(). The remote id appears in
    // request paths only, and the two must not be mixed up in assertions.
    return handle.snapshot().id;
  }

  // Reads session.json anew on each call, which lets a request handler see what has been stored at
  // the very moment a push arrives, even when another store wrote it.
  session::SessionMetadata on_disk(const std::string& id) const {
    return session::read_metadata_file(sessions() / id / "session.json");
  }

  // Without state the artifact and global-state steps have nothing to work on, which keeps the
  // event tests free of their requests. The database is copied into the synchroniser and db()
  // stays usable afterwards. The short interval matters to the tests that run the loop, which wait
  // for several passes; a direct reconcile_all() is a single pass.
  SessionSync sync_for(const StandIn& svc, bool with_state = false) {
    std::optional<state::LocalState> state;
    if (with_state) state = db();
    return SessionSync(client_for(svc), sessions(), std::move(state), std::chrono::milliseconds(10));
  }

  /// Log lines so far that contain `text`.
  std::vector<std::string> logged(std::string_view text) const {
    // The file is read again on each call and holds everything since the test began, so a test
    // with several rounds has to compare counts before and after. `text` is matched anywhere in a
    // line: "reconciliation failed" finds the warnings of all four push steps.
    std::vector<std::string> out;
    const std::string all = stdfs::exists(log_path_) ? read_text(log_path_) : std::string();
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      // A last line without its newline still counts. Here end becomes all.size(), pos then moves
      // one past it, and the loop ends.
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(pos, end - pos);
      if (line.find(text) != std::string::npos) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }

  // A log file that does not exist passes, as nothing can have leaked into it.
  void expect_key_not_logged() const {
    if (stdfs::exists(log_path_)) {
      EXPECT_EQ(read_text(log_path_).find(kApiKey), std::string::npos);
    }
  }

  // Gives the length of the array under `key` in each request, in order of arrival. A body without
  // that key makes at() throw, which fails the test instead of counting as an empty batch.
  static std::vector<std::size_t> batch_sizes(const std::vector<RecordedRequest>& requests, const char* key) {
    std::vector<std::size_t> sizes;
    for (const RecordedRequest& r : requests) sizes.push_back(r.json().at(key).size());
    return sizes;
  }

  // Members are destroyed in reverse order, so the database object goes before the directory that
  // holds its file. Keep dir_ first; the constructor also needs it to build log_path_.
  testing::TempDir dir_;
  stdfs::path log_path_;
  std::optional<state::LocalState> db_;
};

// --- The schedule -----------------------------------------------------------------

TEST(SyncScheduleTest, TicksKeepAFixedScheduleAndFailuresBackOffWithoutUsingATick) {
  using std::chrono::seconds;
  // Time is passed in as a value throughout, so the test covers several minutes of schedule
  // without sleeping.
  const task::Clock::time_point t0{};
  SyncSchedule schedule(t0, seconds(30));
  // The first pass starts at once, the next on the following ticks.
  EXPECT_EQ(schedule.next_pass(t0), t0);
  // The first call used up the tick at 0, so asking at second 1 gives the tick at second 30.
  EXPECT_EQ(schedule.next_pass(t0 + seconds(1)), t0 + seconds(30));

  // Failures in a row wait 30, 60, 90, then 120 seconds from the pass's end.
  task::Clock::time_point now = t0 + seconds(31);
  // The wait grows by one interval for each failure and stops growing at four: 1 x 30, 2 x 30, 3 x
  // 30, then 120 for the fourth and the fifth.
  const std::vector<int> waits = {30, 60, 90, 120, 120};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(schedule.failed(), i + 1);
    const task::Clock::time_point next = schedule.next_pass(now);
    EXPECT_EQ(next - now, seconds(waits[i])) << "failure " << i + 1;
    // The next attempt ends one second after it was due. Starting at 31, `now` becomes 62, 123,
    // 214, 335 and finally 456.
    now = next + seconds(1);
  }
  // A success returns to the ticks: those that fell due come at once, one
  // for each wait, until the schedule has caught up.
  schedule.passed();
  // Failures left the ticks untouched, so although `now` is 456 the schedule resumes at 60, the
  // first tick not yet handed out after 0 and 30.
  EXPECT_EQ(schedule.next_pass(now), t0 + seconds(60));
  EXPECT_EQ(schedule.next_pass(now), t0 + seconds(90));
  // The loop takes the overdue ticks from 120 (tick 4) to 450 (tick 15), since 450 is the last
  // multiple of 30 not above 456. The call after it must give 480, which lies ahead.
  for (int tick = 4; t0 + seconds(30 * tick) <= now; ++tick) EXPECT_LE(schedule.next_pass(now), now);
  EXPECT_GT(schedule.next_pass(now), now);
}

// Adding the largest duration to a real clock reading would overflow, and signed overflow is
// undefined behaviour. The schedule has to settle on the largest time point, which means waiting
// forever, and not on one in the past, which would make the loop spin.
TEST(SyncScheduleTest, HugeIntervalsSaturateInsteadOfWrapping) {
  const task::Clock::time_point t0 = task::Clock::now();
  SyncSchedule schedule(t0, std::chrono::nanoseconds::max());
  EXPECT_EQ(schedule.next_pass(t0), t0);
  EXPECT_EQ(schedule.next_pass(t0), task::Clock::time_point::max());
  // A second failure in a row doubles the wait, so here the multiplication could overflow as well
  // as the addition.
  schedule.failed();
  schedule.failed();
  EXPECT_EQ(schedule.next_pass(t0), task::Clock::time_point::max());
}

// --- The event step ---------------------------------------------------------------

TEST_F(SessionSyncTest, UnsentEventsGoOutInBatchesOf200AndEachAnswerIsStored) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  const std::string id = session_with("rs_1", 450);
  std::vector<std::uint64_t> acknowledged_at_arrival;
  // Replaces the answer for this one path and leaves the other push routes as set up. Reading the
  // stored count inside the handler shows that an answer is on disk before the next batch leaves:
  // the three requests see 0, 200 and 400. A synchroniser that saved once at the end would show 0
  // three times.
  svc.on("POST", events_path("rs_1")).handle([&](const RecordedRequest& r) {
    acknowledged_at_arrival.push_back(on_disk(id).remote_sync_seq);
    const std::uint64_t first = acknowledged_at_arrival.back() + 1;
    return Reply::json(200, hosted::pushed_events(first, first + r.json().at("events").size() - 1));
  });
  // Taken before the pass so that the check below can tell that storing the acknowledged count
  // leaves updated_at alone. Sessions are visited by that time, so a pass that changed it would
  // reorder them.
  const session::SessionMetadata before = on_disk(id);

  sync_for(svc).reconcile_all();

  const auto sent = svc.requests_to("POST", events_path("rs_1"));
  EXPECT_EQ(batch_sizes(sent, "events"), (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(acknowledged_at_arrival, (std::vector<std::uint64_t>{0, 200, 400}));
  const session::SessionMetadata after = on_disk(id);
  EXPECT_EQ(after.remote_sync_seq, 450u);
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(after.event_count, 450u);
  ASSERT_EQ(sent[0].header("x-api-key"), kApiKey);
  const nlohmann::json first = sent[0].json().at("events").at(0);
  EXPECT_EQ(first.at("kind"), "user_message");
  // The last of 450 events is at second 1000, so the first is at 1000 - 449 = 551, which is 9
  // minutes and 11 seconds after ten o'clock.
  EXPECT_EQ(first.at("at"), "2024-05-01T10:09:11+00:00");
  EXPECT_EQ(first.at("payload"), store().load(id).events.at(0).to_json_value());
  const auto debug = logged("reconciled session events");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("pushed=450"), std::string::npos) << debug[0];
  EXPECT_NE(debug[0].find("last_seq=450"), std::string::npos) << debug[0];

  // Nothing is left to send; the next pass loads nothing and sends nothing.
  sync_for(svc).reconcile_all();
  EXPECT_EQ(svc.count("POST", events_path("rs_1")), 3u);
}

TEST_F(SessionSyncTest, OnlyTheEventsAfterTheAcknowledgedOnesAreSent) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  // Sequence numbers start at 1 while the messages are numbered from 0. With 198 acknowledged the
  // first event to send has number 199 and the text "m198", and 203 - 198 leaves five.
  const std::string id = session_with("rs_1", 203, 1000, 198);
  svc.on("POST", events_path("rs_1")).json(200, hosted::pushed_events(199, 203));
  sync_for(svc).reconcile_all();
  const auto sent = svc.requests_to("POST", events_path("rs_1"));
  ASSERT_EQ(sent.size(), 1u);
  const nlohmann::json events = sent[0].json().at("events");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.at(0).at("payload").at("content"), "m198");
  EXPECT_EQ(events.at(4).at("payload").at("content"), "m202");
  EXPECT_EQ(on_disk(id).remote_sync_seq, 203u);
}

TEST_F(SessionSyncTest, SessionsWithoutRemoteIdOrUnsentEventsAreNeitherLoadedNorSent) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  const std::string local = session_with(std::nullopt, 5);
  const std::string done = session_with("rs_done", 5, 1000, 5);
  // Logs that would warn if they were loaded.
  for (const std::string& id : {local, done}) write_text(sessions() / id / "events.jsonl", "garbage\n");

  // A log holding fewer events than its count: loaded, nothing sent, no
  // failure, again on every pass.
  const std::string short_log = session_with("rs_short", 10, 1000, 5);
  {
    const std::string text = read_text(sessions() / short_log / "events.jsonl");
    std::string kept;
    std::size_t pos = 0;
    // Afterwards pos is just behind the fifth newline. The log must have at least five lines,
    // because a failed find would wrap to 0 and start again from the top.
    for (int line = 0; line < 5; ++line) pos = text.find('\n', pos) + 1;
    write_text(sessions() / short_log / "events.jsonl", text.substr(0, pos));
  }

  sync_for(svc).reconcile_all();
  sync_for(svc).reconcile_all();
  EXPECT_EQ(svc.count("POST", events_path("rs_done")), 0u);
  EXPECT_EQ(svc.count("POST", events_path("rs_short")), 0u);
  for (const auto& r : svc.requests()) EXPECT_EQ(r.path.find("/events"), std::string::npos) << r.path;
  // One line per pass, both for rs_short. It also shows that a mismatch is not remembered: the
  // unsent count still looks like five, so the log is loaded again next time.
  EXPECT_EQ(logged("session event count mismatch").size(), 2u);  // rs_short, twice
  EXPECT_TRUE(logged("reconciliation failed").empty());
  EXPECT_EQ(on_disk(short_log).remote_sync_seq, 5u);
}

// A session whose registration failed when it was made is registered by
// the next pass (with a warning) and its events follow in the same pass; one
// that was never meant to be registered stays local.
TEST_F(SessionSyncTest, ASessionWhoseRegistrationFailedIsRegisteredByTheNextPass) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  // The answers are used in this order: the 500 goes to create_session below, the 503 to the first
  // pass and the 201 to the second. The total of three registrations further down depends on it.
  svc.on("POST", "/v1/kelvane/sessions")
      .text(500, "down")
      .text(503, "still down")
      .json(201, hosted::remote_session("rs_late", "m1", "/work/shop", "u"));
  const std::string local = session_with(std::nullopt, 2);
  // Uses the real registration over HTTP instead of the callback of session_with(). The 500 does
  // not make create_session throw; the session is made without a remote id and can be written to
  // as usual.
  const session::SessionHandle failed =
      store().create_session({.cwd = "/work/shop",
                              .model = "m1",
                              .api_base_url = "u",
                              .register_remote = session::remote_registration(client_for(svc))});
  failed.append_event(user_message("fix it", 1000));
  failed.append_event(user_message("and test it", 1001));
  const std::string id = failed.snapshot().id;
  ASSERT_FALSE(on_disk(id).remote_id);
  EXPECT_EQ(logged("failed to register remote session; continuing local-only").size(), 1u);

  // Failing again: said in the log, and tried again by the pass after.
  sync_for(svc).reconcile_all();
  EXPECT_FALSE(on_disk(id).remote_id);
  const auto again = logged("session sync reconciliation failed for session");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find("still down"), std::string::npos) << again[0];

  sync_for(svc).reconcile_all();
  EXPECT_EQ(on_disk(id).remote_id, "rs_late");
  EXPECT_EQ(logged("registered remote session after an earlier failure").size(), 1u);
  const auto registrations = svc.requests_to("POST", "/v1/kelvane/sessions");
  ASSERT_EQ(registrations.size(), 3u);
  EXPECT_EQ(registrations[2].json().at("id"), id);
  // Both messages were appended after the failed first attempt, yet the title contains "fix it".
  // The request is therefore built from the session as it is now, not from what was known when it
  // was created.
  EXPECT_EQ(registrations[2].json().at("title"), "shop: fix it");
  EXPECT_EQ(registrations[2].json().at("cwd"), "/work/shop");
  EXPECT_EQ(received->events_of("rs_late").size(), 2u);
  EXPECT_EQ(on_disk(id).remote_sync_seq, 2u);

  // Registered once: later passes neither register it nor the local one.
  sync_for(svc).reconcile_all();
  // The count stays at three because a stored remote id rules out another registration. The local
  // session has none either, so a missing remote id alone must not be taken as a reason to
  // register.
  EXPECT_EQ(svc.count("POST", "/v1/kelvane/sessions"), 3u);
  EXPECT_FALSE(on_disk(local).remote_id);
  expect_key_not_logged();
}

TEST_F(SessionSyncTest, AFailedBatchStopsOnlyItsOwnSessionAndTheLaterSteps) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  // A memory gives the global-state step something to push, so that its request can prove the pass
  // went on after the failed session.
  db().memory().add_memory("memory", "prefers tabs", 1500);
  // Most recently updated first: ra, then rb, then rc.
  const std::string a = session_with("ra", 450, 3000);
  const std::string b = session_with("rb", 3, 2000);
  const std::string c = session_with("rc", 3, 1000);
  int pushes_to_a = 0;
  // Only the second push to this session fails. The first stores 200, and the two pushes of the
  // following pass are the third and fourth calls, which succeed again.
  svc.on("POST", events_path("ra")).handle([&](const RecordedRequest& r) {
    if (++pushes_to_a == 2) return Reply::text(500, "broken");
    const std::uint64_t first = on_disk(a).remote_sync_seq + 1;
    return Reply::json(200, hosted::pushed_events(first, first + r.json().at("events").size() - 1));
  });

  sync_for(svc, /*with_state=*/true).reconcile_all();

  EXPECT_EQ(svc.count("POST", events_path("ra")), 2u);  // the third batch was not sent
  EXPECT_EQ(on_disk(a).remote_sync_seq, 200u);
  EXPECT_EQ(on_disk(b).remote_sync_seq, 3u);
  EXPECT_EQ(on_disk(c).remote_sync_seq, 3u);
  std::vector<std::string> order;
  for (const auto& r : svc.requests())
    if (r.path.ends_with("/events")) order.push_back(r.path);
  // Sessions are handled one after another, the most recently updated first. The failing one comes
  // first on purpose: were it last, the test could not show that the others are still served.
  EXPECT_EQ(order, (std::vector<std::string>{events_path("ra"), events_path("ra"), events_path("rb"),
                                             events_path("rc")}));
  const auto warned = logged("session sync reconciliation failed for session");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(a), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("push remote session events failed with 500 Internal Server Error: broken"),
            std::string::npos)
      << warned[0];
  EXPECT_EQ(svc.count("POST", kGlobalStatePath), 1u);

  // The next pass starts after the last stored batch.
  sync_for(svc, true).reconcile_all();
  const auto sent = svc.requests_to("POST", events_path("ra"));
  // Two requests from each pass. The second pass sends events 201 to 400 and then 401 to 450, so
  // sent[2] begins with "m200"; the batch that failed is repeated whole and the one before it is
  // not.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].json().at("events").at(0).at("payload").at("content"), "m200");
  EXPECT_EQ(on_disk(a).remote_sync_seq, 450u);
}

TEST_F(SessionSyncTest, TheServiceCountIsNeverStoredPastTheEventsSent) {
  // Events 51 to 250 form the first batch and 251 to 260 the second. What is stored is the smaller
  // of the answer and the last number sent: an answer of 1000 stores 250, then 2000 stores 260.
  // Storing 1000 would hide events appended later, as they would seem to be acknowledged already.
  const struct {
    const char* name;
    std::uint64_t first_answer;
    std::uint64_t second_answer;
    std::uint64_t stored_after_first;
    std::uint64_t stored;
  } cases[] = {
      // Another process pushed the same events meanwhile.
      {"counts past what was sent", 1000, 2000, 250, 260},
      {"exact counts", 250, 260, 250, 260},
      // Stored as answered; the rest goes out again on the next pass.
      {"lower counts", 3, 4, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a session that again starts at 50 acknowledged events.
    stdfs::remove_all(sessions());
    StandIn svc;
    auto received = hosted::serve_sync_pushes(svc);
    const std::string id = session_with("rs_1", 260, 1000, 50);
    std::vector<std::uint64_t> stored_at_arrival;
    svc.on("POST", events_path("rs_1")).handle([&](const RecordedRequest&) {
      stored_at_arrival.push_back(on_disk(id).remote_sync_seq);
      return Reply::json(
          200, hosted::pushed_events(1, stored_at_arrival.size() == 1 ? c.first_answer : c.second_answer));
    });
    sync_for(svc).reconcile_all();
    // Both batches go out as planned, whatever the first answer said.
    EXPECT_EQ(batch_sizes(svc.requests_to("POST", events_path("rs_1")), "events"),
              (std::vector<std::size_t>{200, 10}));
    // In the "lower counts" case the stored number goes back from 50 to 3. The second batch still
    // starts at event 251, so the batches are cut from the events loaded at the start and not from
    // the stored count.
    EXPECT_EQ(stored_at_arrival, (std::vector<std::uint64_t>{50, c.stored_after_first}));
    EXPECT_EQ(on_disk(id).remote_sync_seq, c.stored);
  }
}

// --- Faults of each push ---------------------------------------------------------------

TEST_F(SessionSyncTest, EachPushFailsAloneWithItsOwnWarningAndRecordsNothing) {
  // Each fault is combined with each of the four pushes, which gives 28 rounds. Slow is the odd
  // one out: it is a late but valid answer, and checks that a delay alone is no failure.
  enum class Fault { Down, Slow, Unauthorized, TooMany, ServerError, WrongShape, NotJson };
  const struct {
    const char* name;
    Fault fault;
  } faults[] = {
      {"down", Fault::Down},        {"slow", Fault::Slow},       {"401", Fault::Unauthorized},
      {"429", Fault::TooMany},      {"500", Fault::ServerError}, {"wrong shape", Fault::WrongShape},
      {"not JSON", Fault::NotJson},
  };
  const struct {
    const char* name;
    std::string path;
    const char* warning;
    const char* failed;
    const char* parse;
  } pushes[] = {
      {"events", events_path("rs_1"), "session sync reconciliation failed for session",
       "push remote session events failed", "parse push events response"},
      {"handles", handles_path("rs_1"), "context handle sync reconciliation failed",
       "push remote context handles failed", "parse push context handles response"},
      {"artifacts", artifacts_path("rs_1"), "artifact sync reconciliation failed",
       "push remote artifacts failed", "parse push artifacts response"},
      {"global state", kGlobalStatePath, "global state sync reconciliation failed",
       "push remote global state failed", "parse push global state response"},
  };
  // Counts across both loops. It marks the round that fills the database and gives the session of
  // each round a time of its own.
  int round = 0;
  for (const auto& push : pushes) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(push.name) + ", " + f.name);
      ++round;
      stdfs::remove_all(sessions());
      StandIn svc;
      auto received = hosted::serve_sync_pushes(svc);
      const std::string id = session_with("rs_1", 3, 1000 + round);
      // One handle, so that the handle step has a request to make. Together with the three events
      // and the database entries, all four pushes are due in each round.
      context::ContextStore::for_session(sessions() / id)
          .create_handle({.label = "a", .payload = nlohmann::json("x")});
      // The sessions directory is removed for each round but the database is not, so these entries
      // are made once and still serve all later rounds.
      if (round == 1) {
        db().memory().add_memory("memory", "prefers tabs", 1500);
        db().artifacts().record_agentic_artifact("code_map", "s", "Code map", nlohmann::json{{"k", 1}});
      }
      // The working answer set up for all pushes must go first, so that the path under test gives
      // just the fault while the other three pushes keep succeeding.
      svc.reset("POST", push.path);
      auto route = svc.on("POST", push.path);
      std::string error;
      bool fails = true;
      switch (f.fault) {
        case Fault::Down:
          break;
        case Fault::Slow:
          route.json(200, push.path.ends_with("/events") ? hosted::pushed_events(1, 3) : hosted::pushed(1))
              .delay_head(std::chrono::milliseconds(300));
          fails = false;
          break;
        case Fault::Unauthorized:
          route.text(401, "bad key");
          error = std::string(push.failed) + " with 401 Unauthorized: bad key";
          break;
        case Fault::TooMany:
          route.status(429);
          error = std::string(push.failed) + " with 429 Too Many Requests";
          break;
        case Fault::ServerError:
          route.text(500, "  \n");
          error = std::string(push.failed) + " with 500 Internal Server Error";
          break;
        // The status is 200 and the body is valid JSON, but not the expected object. The failure
        // therefore has to come from reading the answer, and its text names the response being
        // parsed instead of a status.
        case Fault::WrongShape:
          route.json(200, R"({"first":1})");
          error = push.parse;
          break;
        case Fault::NotJson:
          route.text(200, "<html>");
          error = push.parse;
          break;
      }
      if (f.fault == Fault::Down) {
        // Nothing listens on the port any more: every push fails, each
        // with its own warning.
        svc.stop();
        error = "POST " + svc.base_url() + push.path;
      }
      const SessionSync sync = sync_for(svc, /*with_state=*/true);
      // The log keeps the lines of earlier rounds, so this round is judged by the difference. The
      // marker is also read before the pass: the directory was just emptied, and the check below
      // wants whatever value a missing marker yields.
      const std::size_t warned_before = logged(push.warning).size();
      const std::uint64_t global_marker_before = read_sync_marker(sessions() / kGlobalStateMarker);

      sync.reconcile_all();

      const auto warned = logged(push.warning);
      if (!fails) {
        EXPECT_EQ(warned.size(), warned_before);
        continue;
      }
      ASSERT_EQ(warned.size(), warned_before + 1) << read_text(log_path_);
      EXPECT_NE(warned.back().find(error), std::string::npos) << warned.back();
      if (push.path.ends_with("/events")) {
        EXPECT_EQ(on_disk(id).remote_sync_seq, 0u);
        // A busy answer is tried three times; every other failure once.
        if (f.fault == Fault::TooMany) {
          EXPECT_EQ(svc.count("POST", push.path), 3u);
        }
      } else if (f.fault != Fault::Down) {
        EXPECT_EQ(svc.count("POST", push.path), 1u);
      }
      if (push.path == handles_path("rs_1")) {
        // The session directory is new in each round, so a marker found here could only come from
        // the failed push. Writing it in spite of the failure would make the next pass believe
        // that the handles had been sent.
        EXPECT_FALSE(stdfs::exists(sessions() / id / kContextHandlesMarker));
      }
      if (push.path == artifacts_path("rs_1")) {
        EXPECT_FALSE(stdfs::exists(sessions() / id / kArtifactsMarker));
      }
      if (push.path == kGlobalStatePath) {
        EXPECT_EQ(read_sync_marker(sessions() / kGlobalStateMarker), global_marker_before);
      }
    }
  }
  // Checked after all rounds, because error texts carry the URL and the answer of the service and
  // are the likeliest way for the key to reach the log.
  expect_key_not_logged();
}

// --- Context handles, artifacts, global state ------------------------------------------

TEST_F(SessionSyncTest, ChangedContextHandlesGoOutInBatchesOf64AndTheMarkerRecordsTheGeneration) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  const std::string id = session_with("rs_1", 0);
  const context::ContextStore contexts = context::ContextStore::for_session(sessions() / id);
  // 130 handles make two full batches of 64 and a rest of 2, so both the limit and the last short
  // batch are covered.
  for (int i = 0; i < 130; ++i)
    contexts.create_handle({.label = "h" + std::to_string(i), .payload = nlohmann::json(i)});
  // Taken before the pass, from the same directory the pass will read. Nothing is added in
  // between, so the marker must hold this number afterwards.
  const std::uint64_t generation = compute_context_handles_generation(contexts.dir());

  // Passed over whatever their markers hold: a session without remote id,
  // and one without a contexts directory.
  const std::string local = session_with(std::nullopt, 0);
  context::ContextStore::for_session(sessions() / local)
      .create_handle({.label = "l", .payload = nlohmann::json(1)});
  write_text(sessions() / local / kContextHandlesMarker, "5");
  const std::string bare = session_with("rs_bare", 0);
  stdfs::remove_all(sessions() / bare / "contexts");
  // One with an empty contexts directory and a stale marker: the marker is
  // set right without a request.
  const std::string empty = session_with("rs_empty", 0);
  write_text(sessions() / empty / kContextHandlesMarker, "77");

  sync_for(svc).reconcile_all();

  const auto sent = svc.requests_to("POST", handles_path("rs_1"));
  EXPECT_EQ(batch_sizes(sent, "handles"), (std::vector<std::size_t>{64, 64, 2}));
  const nlohmann::json first = sent.at(0).json().at("handles").at(0);
  // The handle is looked up by the id found in the request, so these checks hold whichever handle
  // was sent first.
  const context::ContextHandle oldest = contexts.load_handle(first.at("handle_id").get<std::string>());
  EXPECT_EQ(first.at("handle_kind"), "file");
  EXPECT_EQ(first.at("label"), oldest.metadata.label);
  EXPECT_EQ(first.at("payload"), oldest.payload);
  EXPECT_EQ(first.at("byte_size"), oldest.metadata.byte_size);
  EXPECT_EQ(read_text(sessions() / id / kContextHandlesMarker), std::to_string(generation));
  EXPECT_EQ(read_text(sessions() / local / kContextHandlesMarker), "5");
  EXPECT_FALSE(stdfs::exists(sessions() / bare / kContextHandlesMarker));
  EXPECT_EQ(read_text(sessions() / empty / kContextHandlesMarker), "0");
  EXPECT_EQ(svc.count("POST", handles_path("rs_empty")), 0u);
  const auto debug = logged("synced context handles");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("pushed=130"), std::string::npos) << debug[0];

  // Unchanged: nothing goes out. A new handle: all of them go out again.
  sync_for(svc).reconcile_all();
  EXPECT_EQ(svc.count("POST", handles_path("rs_1")), 3u);
  contexts.create_handle({.label = "new", .payload = nlohmann::json("more")});
  sync_for(svc).reconcile_all();
  // Any change sends the whole set, since the marker holds one number for all handles and cannot
  // tell which are new. 131 handles again take three requests (64, 64 and 3), and 3 + 3 = 6.
  EXPECT_EQ(svc.count("POST", handles_path("rs_1")), 6u);
}

TEST_F(SessionSyncTest, ArtifactsGoToEverySessionAndAFailureLeavesTheRestForTheNextPass) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  for (int i = 0; i < 70; ++i) {
    db().artifacts().record_agentic_artifact("code_map", "scope", "Map " + std::to_string(i),
                                             nlohmann::json{{"n", i}});
  }
  // One event each, to order them: most recently updated first.
  const std::string a = session_with("ra", 1, 3000);
  const std::string b = session_with("rb", 1, 2000);
  const std::string c = session_with("rc", 1, 1000);
  // The first request for rb gets 502 and later ones 200, so the session fails in the first pass
  // and recovers in the second.
  svc.on("POST", artifacts_path("rb")).status(502).json(200, hosted::pushed(64));

  sync_for(svc, true).reconcile_all();

  // Computed from the same query the pass has to use, newest first and at most 200. A different
  // limit or filter could give another number and the marker comparison would fail.
  const std::uint64_t generation =
      compute_artifacts_generation(db().artifacts().list_agentic_artifacts(std::nullopt, 200));
  EXPECT_EQ(batch_sizes(svc.requests_to("POST", artifacts_path("ra")), "artifacts"),
            (std::vector<std::size_t>{64, 6}));
  EXPECT_EQ(read_text(sessions() / a / kArtifactsMarker), std::to_string(generation));
  EXPECT_EQ(svc.count("POST", artifacts_path("rb")), 1u);
  EXPECT_FALSE(stdfs::exists(sessions() / b / kArtifactsMarker));
  // Unlike the event step, this one ends at the first failure: rc comes after rb and gets no
  // request. It loses nothing, because its marker is still missing and the next pass includes it.
  EXPECT_EQ(svc.count("POST", artifacts_path("rc")), 0u);
  const auto warned = logged("artifact sync reconciliation failed");
  ASSERT_EQ(warned.size(), 1u);
  // The closing quote belongs to the check. It makes sure that the message ends after the status,
  // with no colon and empty body behind it.
  EXPECT_NE(warned[0].find("push remote artifacts failed with 502 Bad Gateway\""), std::string::npos)
      << warned[0];
  EXPECT_EQ(warned[0].find("session_id"), std::string::npos);
  EXPECT_EQ(svc.count("POST", kGlobalStatePath), 1u);  // the next step still ran

  const nlohmann::json pushed =
      svc.requests_to("POST", artifacts_path("ra")).at(0).json().at("artifacts").at(0);
  EXPECT_EQ(pushed.at("artifact_kind"), "code_map");
  EXPECT_EQ(pushed.at("title"), "Map 69");  // most recently updated first
  EXPECT_EQ(pushed.at("payload"), (nlohmann::json{{"n", 69}}));
  EXPECT_FALSE(pushed.contains("scope"));

  // The next pass sends to the two left over, and to nobody after that.
  sync_for(svc, true).reconcile_all();
  sync_for(svc, true).reconcile_all();
  EXPECT_EQ(svc.count("POST", artifacts_path("ra")), 2u);
  // One failed request plus the two batches of 64 and 6 in the second pass. ra stays at two
  // because its marker already matches, and the third pass adds nothing for any of them.
  EXPECT_EQ(svc.count("POST", artifacts_path("rb")), 3u);
  EXPECT_EQ(svc.count("POST", artifacts_path("rc")), 2u);
  EXPECT_EQ(read_text(sessions() / c / kArtifactsMarker), std::to_string(generation));
}

TEST_F(SessionSyncTest, OnlyTheNewest200ArtifactsCountAndNoArtifactsLeaveTheMarkersAlone) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  const std::string id = session_with("rs_1", 0);
  // With no artifacts at all the step leaves a stale marker as it is. This differs from context
  // handles, where an empty directory sets the marker to 0.
  write_text(sessions() / id / kArtifactsMarker, "77");
  sync_for(svc, true).reconcile_all();
  EXPECT_EQ(read_text(sessions() / id / kArtifactsMarker), "77");
  EXPECT_EQ(svc.count("POST", artifacts_path("rs_1")), 0u);

  for (int i = 0; i < 250; ++i) {
    db().artifacts().record_agentic_artifact("code_map", "scope", "Map", nlohmann::json{{"n", i}});
  }
  sync_for(svc, true).reconcile_all();
  // 250 are recorded and the newest 200 are taken: three batches of 64 make 192, and 8 remain.
  EXPECT_EQ(batch_sizes(svc.requests_to("POST", artifacts_path("rs_1")), "artifacts"),
            (std::vector<std::size_t>{64, 64, 64, 8}));
  const auto global = svc.requests_to("POST", kGlobalStatePath);
  ASSERT_FALSE(global.empty());
  const nlohmann::json entries = global.back().json().at("entries");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at(0).at("key"), "artifacts");
  EXPECT_EQ(entries.at(0).at("payload").size(), 200u);
  // The global marker is a plain count of the items sent, and the limit of 200 applies before
  // counting. Recording more artifacts beyond it would not change the number.
  EXPECT_EQ(read_text(sessions() / kGlobalStateMarker), "200");
}

TEST_F(SessionSyncTest, GlobalStateGoesOutWhenItsCountChangesAndAlwaysWhenEmpty) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  // This test makes no session, so the directory that will hold the marker has to be created by
  // hand.
  stdfs::create_directories(sessions());

  // Nothing to send: no request, but the pass says so and records 0.
  sync_for(svc, true).reconcile_all();
  sync_for(svc, true).reconcile_all();
  EXPECT_EQ(svc.count("POST", kGlobalStatePath), 0u);
  // Two lines for two passes: a stored 0 does not cause the step to be skipped the way an equal
  // count above zero does.
  EXPECT_EQ(logged("synced global state pushed=0").size(), 2u);
  EXPECT_EQ(read_text(sessions() / kGlobalStateMarker), "0");

  db().memory().add_memory("memory", "one", 1500);
  db().memory().add_memory("user", "two", 1500);
  db().memory().add_memory("memory", "three", 1500);
  sync_for(svc, true).reconcile_all();
  const auto sent = svc.requests_to("POST", kGlobalStatePath);
  ASSERT_EQ(sent.size(), 1u);
  const nlohmann::json entries = sent[0].json().at("entries");
  // Memories of both targets share a single entry under the key "memory", and the target is a
  // field of each item. The marker therefore becomes 3, the number of items, although there is one
  // entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at(0).at("key"), "memory");
  ASSERT_EQ(entries.at(0).at("payload").size(), 3u);
  for (const char* key : {"id", "target", "content", "created_at", "updated_at"})
    EXPECT_TRUE(entries.at(0).at("payload").at(0).contains(key)) << key;
  EXPECT_EQ(read_text(sessions() / kGlobalStateMarker), "3");

  // The same count: skipped, even though a content changed.
  sync_for(svc, true).reconcile_all();
  EXPECT_EQ(svc.count("POST", kGlobalStatePath), 1u);

  // Without a state database the artifact and global-state steps do nothing.
  stdfs::remove(sessions() / kGlobalStateMarker);
  sync_for(svc, false).reconcile_all();
  EXPECT_EQ(svc.count("POST", kGlobalStatePath), 1u);
  EXPECT_FALSE(stdfs::exists(sessions() / kGlobalStateMarker));
}

// By default nlohmann::json throws when it serialises a string that is not valid UTF-8. One bad
// byte in a user's text would then block its batch on each pass, so the texts must be made valid
// on the way out. Each of the four kinds of data carries such bytes here.
TEST_F(SessionSyncTest, TextThatIsNotUtf8NeverFailsABatch) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  const std::string id = session_with("rs_1", 0);
  {
    const session::SessionHandle handle = store().load(id).handle;
    // The space after \xe9 is needed in the source too, because a hex escape takes in all hex
    // digits that follow it. The bytes e9 and ff are both invalid at this place in UTF-8.
    handle.append_event(user_message("caf\xe9 \xff", 5));
  }
  context::ContextStore::for_session(sessions() / id)
      .create_handle({.label = "\xfe", .payload = nlohmann::json("\xc3")});
  db().artifacts().record_agentic_artifact("code_map", "s", "t\xff", nlohmann::json{{"k", "\xff"}});
  db().memory().add_memory("memory", "bad \xff", 1500);

  sync_for(svc, true).reconcile_all();

  EXPECT_TRUE(logged("reconciliation failed").empty()) << read_text(log_path_);
  EXPECT_EQ(on_disk(id).remote_sync_seq, 1u);
  EXPECT_EQ(svc.count("POST", handles_path("rs_1")), 1u);
  EXPECT_EQ(svc.count("POST", artifacts_path("rs_1")), 1u);
  EXPECT_EQ(svc.count("POST", kGlobalStatePath), 1u);
}

TEST_F(SessionSyncTest, ARemoteIdIsSentAsOnePathSegment) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  db().artifacts().record_agentic_artifact("code_map", "s", "Map", nlohmann::json{{"k", 1}});
  // Put into a URL as it is, this id would climb one level with "..", split the path at "/" and
  // end it at "?" or "#". The push would then reach a different address.
  const std::string id = session_with("../x?y#z/w", 2);
  context::ContextStore::for_session(sessions() / id)
      .create_handle({.label = "a", .payload = nlohmann::json("x")});

  sync_for(svc, true).reconcile_all();

  // "/" becomes %2F, "?" becomes %3F and "#" becomes %23. The dots may stay, because the encoded
  // slash after them keeps ".." from being a segment of its own.
  const std::string encoded = "..%2Fx%3Fy%23z%2Fw";
  EXPECT_EQ(svc.count("POST", events_path(encoded)), 1u);
  EXPECT_EQ(svc.count("POST", handles_path(encoded)), 1u);
  EXPECT_EQ(svc.count("POST", artifacts_path(encoded)), 1u);
  EXPECT_EQ(on_disk(id).remote_sync_seq, 2u);
}

// --- Concurrency and the loop ---------------------------------------------------------

TEST_F(SessionSyncTest, EventsAppendedByAnotherWriterDuringAPassAreKeptAndSentNext) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  const std::string id = session_with("rs_1", 10);
  // While the pass's push is in flight, another process (a store of its
  // own) appends to the session.
  bool appended = false;
  // The append happens while the synchroniser waits for this very answer. It can finish only if
  // the pass holds no lock on the session during the request; otherwise the two would wait for
  // each other.
  svc.on("POST", events_path("rs_1")).handle([&](const RecordedRequest& r) {
    if (!appended) {
      appended = true;
      const session::SessionHandle other = session::SessionStore(sessions()).load(id).handle;
      for (int i = 0; i < 5; ++i) other.append_event(user_message("late " + std::to_string(i), 2000 + i));
    }
    const std::uint64_t first = on_disk(id).remote_sync_seq + 1;
    return Reply::json(200, hosted::pushed_events(first, first + r.json().at("events").size() - 1));
  });
  const session::SessionMetadata before = on_disk(id);

  sync_for(svc).reconcile_all();

  session::SessionMetadata after = on_disk(id);
  // The pass loaded the session with 10 events and must store its count without writing back that
  // old view. Saving the metadata as loaded would reset event_count to 10 and undo the newer
  // updated_at.
  EXPECT_EQ(after.event_count, 15u);
  EXPECT_EQ(after.remote_sync_seq, 10u);
  EXPECT_EQ(after.title, before.title);
  EXPECT_GT(after.updated_at, before.updated_at);

  sync_for(svc).reconcile_all();
  after = on_disk(id);
  EXPECT_EQ(after.remote_sync_seq, 15u);
  EXPECT_EQ(after.event_count, 15u);
  const auto sent = svc.requests_to("POST", events_path("rs_1"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json().at("events").size(), 5u);
  EXPECT_EQ(sent[1].json().at("events").at(0).at("payload").at("content"), "late 0");
}

TEST_F(SessionSyncTest, TwoProcessesSyncingAtOnceLoseNoEventAndNeverOvershoot) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  std::vector<std::pair<std::string, std::string>> ids;  // local, remote
  for (int i = 0; i < 4; ++i) {
    const std::string remote = "r" + std::to_string(i);
    ids.emplace_back(session_with(remote, 450, 1000 + i), remote);
  }
  // Each synchroniser builds its own store, as two processes would.
  const SessionSync one = sync_for(svc);
  const SessionSync two = sync_for(svc);
  std::thread first([&] { one.reconcile_all(); });
  std::thread second([&] { two.reconcile_all(); });
  first.join();
  second.join();
  // The two may store their answers in any order, so a lower count can be written last. A final
  // pass on its own sends what then still looks unsent and brings each session to its end.
  sync_for(svc).reconcile_all();

  EXPECT_TRUE(logged("reconciliation failed").empty());
  for (const auto& [local, remote] : ids) {
    SCOPED_TRACE(remote);
    const session::SessionMetadata metadata = on_disk(local);
    EXPECT_EQ(metadata.event_count, 450u);
    EXPECT_EQ(metadata.remote_sync_seq, 450u);
    // Every event reached the service, some perhaps twice.
    std::set<std::string> contents;
    for (const nlohmann::json& e : received->events_of(remote))
      contents.insert(e.at("payload").at("content").get<std::string>());
    // The texts "m0" to "m449" differ within a session, so the set drops repeated deliveries and a
    // size of 450 means that none is missing.
    EXPECT_EQ(contents.size(), 450u);
  }
}

TEST_F(SessionSyncTest, TheLoopPassesAgainAndAgainAndStopsAtOnceEvenMidRequest) {
  StandIn svc;
  auto received = hosted::serve_sync_pushes(svc);
  session_with("rs_1", 3);
  // Every pass tries the session again.
  svc.on("POST", events_path("rs_1")).status(400);
  {
    // The handle is kept in a block of its own because leaving the block stops the loop and waits
    // for it. The routes can then be changed without a pass running.
    task::JoinHandle<void> loop = spawn_session_sync(sync_for(svc));
    ASSERT_TRUE(svc.wait_for_requests(3, std::chrono::seconds(20)));
  }
  // A push left hanging by the service: stopping abandons it.
  svc.reset("POST", events_path("rs_1"));
  svc.on("POST", events_path("rs_1"))
      .json(200, hosted::pushed_events(1, 3))
      .delay_head(std::chrono::minutes(5));
  // Counted after the first loop has ended, so no late request of it can be mistaken for the one
  // awaited below.
  const std::size_t before = svc.requests().size();
  const auto started = std::chrono::steady_clock::now();
  {
    task::JoinHandle<void> loop = spawn_session_sync(sync_for(svc));
    ASSERT_TRUE(svc.wait_for_requests(before + 1, std::chrono::seconds(20)));
  }
  // The answer would take five minutes. Even a slow start of up to 20 seconds stays below the
  // limit of one minute, so passing means that the request was given up and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
  EXPECT_EQ(on_disk(store().list_sessions().at(0).id).remote_sync_seq, 0u);
}

TEST_F(SessionSyncTest, AFailingListingBacksOffAndCountsTheFailuresInARow) {
  StandIn svc;
  // A sessions "directory" that is a file cannot be listed.
  write_text(sessions(), "not a directory");
  {
    task::JoinHandle<void> loop = spawn_session_sync(sync_for(svc));
    // The third failure in a row has to be seen before the block ends and stops the loop. Polling
    // is needed because the passes run in the background.
    ASSERT_TRUE(testing::eventually([&] { return logged("consecutive_failures=3").size() == 1; }));
  }
  const auto warned = logged("session sync reconciliation failed ");
  // There may be more than three, since the loop can fail again before it is stopped. The first
  // three have to count 1, 2 and 3 and name the path that could not be listed.
  ASSERT_GE(warned.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(warned[i].find("consecutive_failures=" + std::to_string(i + 1)), std::string::npos)
        << warned[i];
    EXPECT_NE(warned[i].find(sessions().string()), std::string::npos) << warned[i];
  }
  // A sessions directory that does not exist is an empty, successful pass.
  stdfs::remove(sessions());
  // The file was removed, so the path no longer exists at all. That is the state before any
  // session was made, and it must not be treated like the unreadable path above.
  EXPECT_NO_THROW(sync_for(svc).reconcile_all());
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace kelvane::sync
