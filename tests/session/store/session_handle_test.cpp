#include "session/store/session_handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "context/context_store.hpp"
#include "session/store/chat_history.hpp"
#include "session/store/event_log.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/session_lock.hpp"
#include "sqlite/sqlite.hpp"
#include "state/session_index.hpp"
#include "state/suggestion_store.hpp"
#include "store_fixture.hpp"
#include "support/errors.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/lock_holders.hpp"
#include "support/stand_in.hpp"

namespace kelvane::session {
namespace {

namespace stdfs = std::filesystem;
using namespace store_testing;
using kelvane::testing::error_of;
using kelvane::testing::read_text;
using kelvane::testing::write_text;

/// The session's event rows in the index.
std::size_t index_rows(const state::LocalState& state, const std::string& session_id) {
  auto conn = state.connect();
  auto stmt = conn.prepare("SELECT COUNT(*) FROM session_events WHERE session_id = ?1");
  stmt.bind(1, session_id);
  EXPECT_TRUE(stmt.step());
  return static_cast<std::size_t>(stmt.column_int64(0));
}

std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

class SessionHandleTest : public StoreTest {
 protected:
  SessionHandleTest() : handle_(create(store())) {}

  stdfs::path dir() const { return handle_.session_dir(); }
  stdfs::path log() const { return dir() / "events.jsonl"; }
  stdfs::path metadata_file() const { return dir() / "session.json"; }
  SessionMetadata on_disk() const { return read_metadata_file(metadata_file()); }

  /// A second handle on the same session whose record has other parts.
  SessionHandle handle_with(std::function<void(SessionRecord&)> change,
                            StoreTuning tuning = quick_tuning()) const {
    SessionRecord record;
    record.metadata = handle_.snapshot();
    record.dir = dir();
    record.metadata_path = metadata_file();
    record.events_path = log();
    record.sync_lock = handle_.sync_lock();
    change(record);
    return SessionHandle(std::move(record), tuning);
  }

  /// Writes `events` as the whole log, bypassing the handle.
  void write_log(const std::vector<SessionEvent>& events) const {
    std::string text;
    for (const auto& e : events) text += e.to_json_text() + "\n";
    write_text(log(), text);
  }

  SessionHandle handle_;
};

// --- Appending -----------------------------------------------------------------

TEST_F(SessionHandleTest, AppendWritesOneLineAndKeepsTheMetadataInStep) {
  handle_.append_event(reply("hello", 1));
  EXPECT_FALSE(handle_.snapshot().title);
  handle_.append_event(user("Fix the login page\nsoon", 5));
  handle_.append_event(user("Something else", 3));  // earlier than the last

  const SessionMetadata m = handle_.snapshot();
  EXPECT_EQ(m.title, "shop: Fix the login page");
  EXPECT_EQ(m.event_count, 3u);
  EXPECT_EQ(m.updated_at, time_at(3));
  EXPECT_EQ(on_disk(), m);
  EXPECT_EQ(read_text(log()), reply("hello", 1).to_json_text() + "\n" +
                                  user("Fix the login page\nsoon", 5).to_json_text() + "\n" +
                                  user("Something else", 3).to_json_text() + "\n");
  EXPECT_FALSE(stdfs::exists(dir() / ".write.lock"));
}

// An append reads "session.json" again only when it is no longer the file
// the handle last wrote: a file another writer changed in place since, with
// no new name, is still read, and what it recorded is kept.
TEST_F(SessionHandleTest, AnAppendKeepsWhatAnotherWriterChangedInPlace) {
  handle_.append_event(user("Fix the login page", 1));
  SessionMetadata changed = on_disk();
  changed.remote_id = "rs_in_place";
  changed.remote_sync_seq = 1;
  write_text(metadata_file(), to_pretty_json(changed));
  handle_.append_event(user("b", 2));
  const SessionMetadata m = on_disk();
  EXPECT_EQ(m.remote_id, "rs_in_place");
  EXPECT_EQ(m.remote_sync_seq, 1u);
  EXPECT_EQ(m.event_count, 2u);
  EXPECT_EQ(handle_.snapshot(), m);
}

TEST_F(SessionHandleTest, BatchAppendsAGroupAtOnce) {
  handle_.append_events_batch({});
  EXPECT_EQ(read_text(log()), "");
  EXPECT_EQ(on_disk().event_count, 0u);

  handle_.append_events_batch({reply("a", 1), user("Fix the login page", 2), summary("done", 3)});
  const SessionMetadata m = handle_.snapshot();
  EXPECT_EQ(m.title, "shop: Fix the login page");
  EXPECT_EQ(m.event_count, 3u);
  EXPECT_EQ(m.updated_at, time_at(3));
  EXPECT_EQ(handle_.load_events().size(), 3u);
}

// A group goes out in one write: an event that cannot be written leaves
// the log and the count as they were, rather than half of the group.
TEST_F(SessionHandleTest, AGroupWithAnEventThatCannotBeWrittenWritesNothing) {
  handle_.append_event(user("a", 1));
  const SessionEvent unwritable = SessionEvent::SkillSaved{time_at(2), "s", stdfs::path("/skills/\xff")};
  EXPECT_EQ(error_of([&] {
              handle_.append_events_batch({reply("b", 2), unwritable});
            })
                .chain()
                .front(),
            "serialize session event");
  EXPECT_EQ(read_text(log()), user("a", 1).to_json_text() + "\n");
  EXPECT_EQ(handle_.snapshot().event_count, 1u);
}

// A writer killed in the middle of a line leaves a fragment without a line
// feed; the next event used to be glued onto it and lost with it.
TEST_F(SessionHandleTest, ATornLastLineDoesNotSwallowTheNextEvent) {
  const std::string first = user("first", 1).to_json_text();
  write_text(log(), first + "\n" + first.substr(0, 20));
  handle_.append_event(user("second", 2));

  const EventLogRead read = read_event_log(log());
  EXPECT_EQ(read.events, (std::vector<SessionEvent>{user("first", 1), user("second", 2)}));
  EXPECT_EQ(read.skipped_lines, 1u);
}

TEST_F(SessionHandleTest, AppendRecreatesADeletedSessionDirectory) {
  handle_.append_event(user("a", 1));
  stdfs::remove_all(dir());
  handle_.append_event(user("b", 2));
  EXPECT_EQ(read_text(log()), user("b", 2).to_json_text() + "\n");
  EXPECT_EQ(on_disk().event_count, 2u);
}

TEST_F(SessionHandleTest, AppendBreaksALockLeftByADeadProcess) {
  write_text(dir() / ".write.lock", std::to_string(dead_pid()) + "\n");
  handle_.append_event(user("a", 1));
  EXPECT_EQ(handle_.load_events().size(), 1u);
  EXPECT_FALSE(stdfs::exists(dir() / ".write.lock"));
}

TEST_F(SessionHandleTest, AppendBreaksALockOfAKilledWriterLeftUnreaped) {
  testing::LockHoldingChild writer(dir() / ".write.lock");
  writer.kill_and_leave_unreaped();
  ASSERT_EQ(::kill(writer.pid(), 0), 0);
  handle_.append_event(user("a", 1));
  EXPECT_EQ(handle_.load_events().size(), 1u);
  EXPECT_FALSE(stdfs::exists(dir() / ".write.lock"));
}

// While the handle holds the session's mark, its write lock is that same
// file under the lock's name: appends leave the mark in place and held, and
// no write lock behind.
TEST_F(SessionHandleTest, AppendsOfAHeldSessionLeaveItsMarkHeldAndNoWriteLock) {
  handle_.hold();
  handle_.append_event(user("a", 1));
  handle_.append_event(user("b", 2));
  EXPECT_EQ(handle_.load_events().size(), 2u);
  EXPECT_FALSE(stdfs::exists(dir() / ".write.lock"));
  EXPECT_EQ(read_text(dir() / ".session.lock"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(fs::try_lock_file_once(dir() / ".session.lock").outcome, fs::LockAttempt::Outcome::Busy);
  handle_.release();
  EXPECT_FALSE(stdfs::exists(dir() / ".session.lock"));
}

// ... and another holder of the write lock still keeps such an append out.
TEST_F(SessionHandleTest, AnAppendOfAHeldSessionGivesUpOnALockALiveProcessHolds) {
  handle_.hold();
  const std::string own = std::to_string(::getpid()) + "\n";
  const testing::HeldLockFile holder(dir() / ".write.lock", own);
  EXPECT_EQ(error_of([&] { handle_.append_event(user("a", 1)); }).full_text(),
            "could not acquire session lock: " + (dir() / ".write.lock").string());
  EXPECT_EQ(read_text(log()), "");
}

TEST_F(SessionHandleTest, AppendGivesUpOnALockALiveProcessHolds) {
  const std::string own = std::to_string(::getpid()) + "\n";
  const testing::HeldLockFile holder(dir() / ".write.lock", own);
  EXPECT_EQ(error_of([&] { handle_.append_event(user("a", 1)); }).full_text(),
            "could not acquire session lock: " + (dir() / ".write.lock").string());
  EXPECT_EQ(read_text(log()), "");
  EXPECT_EQ(read_text(dir() / ".write.lock"), own);
  EXPECT_EQ(handle_.snapshot().event_count, 0u);
}

// A FIFO or a link at either lock name is refused at once with the lock's
// path, and nothing is written; a FIFO's open would otherwise wait for a
// writer for good, and an hour between tries would hang the test.
TEST_F(SessionHandleTest, ALockPathThatIsNotARegularFileIsRefusedAtOnce) {
  StoreTuning patient = quick_tuning();
  patient.write_lock = {.attempts = 50, .pause = std::chrono::hours(1)};
  const SessionHandle handle = handle_with([](SessionRecord&) {}, patient);
  for (const char* name : {".write.lock", ".session.lock"}) {
    for (const auto kind : testing::all_non_regular()) {
      SCOPED_TRACE(std::string(name) + " " + testing::name_of(kind));
      const stdfs::path lock = dir() / name;
      testing::make_non_regular(lock, kind);
      const Error error = error_of([&] {
        if (std::string_view(name) == ".write.lock") {
          handle.append_event(user("a", 1));
        } else {
          handle.hold();
        }
      });
      EXPECT_THAT(error.what(), ::testing::StartsWith("could not acquire session lock: "));
      EXPECT_THAT(error.what(), ::testing::EndsWith("/" + std::string(name)));
      EXPECT_EQ(error.root_cause(), "not a regular file");
      EXPECT_EQ(error.find<SessionInUse>(), nullptr);
      EXPECT_EQ(read_text(log()), "");
      EXPECT_TRUE(stdfs::is_symlink(lock) || stdfs::exists(lock));
      stdfs::remove(lock);
    }
  }
}

TEST_F(SessionHandleTest, AFailedMetadataWriteKeepsTheLineAndTheNewCount) {
  stdfs::remove(metadata_file());
  stdfs::create_directory(metadata_file());  // the rename over it fails
  const Error error = error_of([&] { handle_.append_event(user("a", 1)); });
  EXPECT_EQ(error.chain().front(), "write " + metadata_file().string());
  EXPECT_EQ(load_events(log()).size(), 1u);
  EXPECT_EQ(handle_.snapshot().event_count, 1u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir()), stdfs::directory_iterator()), 3);  // no temp left
}

TEST_F(SessionHandleTest, AFailedIndexWriteIsReportedAfterTheFilesAreWritten) {
  write_text(dir_.path() / "not-a-db", "plain text");
  const SessionHandle indexed =
      handle_with([&](SessionRecord& r) { r.state = state::LocalState(dir_.path() / "not-a-db"); });
  EXPECT_THROW(indexed.append_event(user("a", 1)), Error);
  EXPECT_EQ(load_events(log()).size(), 1u);
  EXPECT_EQ(on_disk().event_count, 1u);
}

// A tool round trip's results are appended while its next request goes
// out: the lines are in the log when the call returns, and what follows
// from them (session.json, the index) is done by the caller while it waits
// for the answer, or else before any later step of the handle, in the
// order the steps were asked; the write lock is held until then.
TEST_F(SessionHandleTest, ABackgroundAppendWritesItsLinesAtOnceAndTheRestBeforeAnyLaterStep) {
  const auto state = state::LocalState::open(dir_.path() / "data" / "state.sqlite");
  const SessionHandle indexed = handle_with([&](SessionRecord& r) { r.state = state; });
  const auto rows = [&] { return index_rows(state, indexed.snapshot().id); };
  {
    // Another writer holds the database: the index must wait for it, and
    // the append returns all the same, its lines written.
    auto blocker = state.connect();
    sqlite::Transaction held(blocker, sqlite::TransactionKind::Immediate);
    indexed.start_append_events_batch({user("Fix the login page", 1), reply("reading", 2)});
    EXPECT_EQ(file_lines(log()).size(), 2u);
  }
  indexed.append_event(summary("done", 3));
  indexed.start_append_events_batch({reply("after", 4)});
  EXPECT_TRUE(stdfs::exists(dir() / ".write.lock"));
  std::thread([&] { indexed.complete_started_append(); }).join();
  EXPECT_FALSE(stdfs::exists(dir() / ".write.lock"));
  EXPECT_EQ(on_disk().event_count, 4u);
  EXPECT_EQ(rows(), 4u);
  indexed.complete_started_append();  // nothing left to do
  indexed.start_append_events_batch({user("next", 5)});
  indexed.finish_appends();

  EXPECT_EQ(load_events(log()),
            (std::vector<SessionEvent>{user("Fix the login page", 1), reply("reading", 2), summary("done", 3),
                                       reply("after", 4), user("next", 5)}));
  const SessionMetadata m = indexed.snapshot();
  EXPECT_EQ(m.event_count, 5u);
  EXPECT_EQ(m.title, "shop: Fix the login page");
  EXPECT_EQ(m.updated_at, time_at(5));
  EXPECT_EQ(on_disk(), m);
  EXPECT_EQ(rows(), 5u);
  EXPECT_FALSE(stdfs::exists(dir() / ".write.lock"));
}

// Lines that cannot be written fail the call itself; a failure of what
// follows them is thrown once, by the next append (which then writes
// nothing) or by `finish_appends`, and is logged if nobody asks.
TEST_F(SessionHandleTest, ABackgroundAppendsLaterFailureIsThrownOnceByTheNextStep) {
  write_text(dir_.path() / "not-a-db", "plain text");
  const SessionHandle indexed =
      handle_with([&](SessionRecord& r) { r.state = state::LocalState(dir_.path() / "not-a-db"); });
  indexed.start_append_events_batch({user("a", 1)});
  EXPECT_NO_THROW(indexed.complete_started_append());  // the failure is kept
  EXPECT_THROW(indexed.finish_appends(), Error);
  EXPECT_NO_THROW(indexed.finish_appends());
  EXPECT_EQ(load_events(log()).size(), 1u);
  EXPECT_EQ(on_disk().event_count, 1u);

  indexed.start_append_events_batch({user("b", 2)});
  EXPECT_THROW(indexed.append_event(user("c", 3)), Error);
  EXPECT_EQ(load_events(log()), (std::vector<SessionEvent>{user("a", 1), user("b", 2)}));

  clear_log();
  {
    const SessionHandle alone =
        handle_with([&](SessionRecord& r) { r.state = state::LocalState(dir_.path() / "not-a-db"); });
    alone.start_append_events_batch({user("d", 4)});
  }
  EXPECT_TRUE(
      testing::eventually([&] { return !logged("append session events in the background").empty(); }));

  stdfs::remove(log());
  stdfs::create_directory(log());
  EXPECT_EQ(error_of([&] { indexed.start_append_events_batch({user("e", 5)}); }).chain().front(),
            "open " + log().string());
}

TEST_F(SessionHandleTest, CopiesShareOneRecord) {
  const SessionHandle copy = handle_;
  copy.append_event(user("a", 1));
  EXPECT_EQ(handle_.snapshot().event_count, 1u);
}

// --- Remote updates ---------------------------------------------------------------

class RemoteSessionTest : public SessionHandleTest {
 protected:
  RemoteSessionTest() {
    client_ = std::make_shared<const client::OpenAiClient>([&] {
      config::RuntimeConfig cfg;
      cfg.api_base_url = svc_.base_url();
      cfg.api_key = "k1";
      cfg.model = "m1";
      return cfg;
    }());
    synced_ = handle_with([&](SessionRecord& r) { r.metadata.remote_id = "rs_1"; });
    synced_.set_sync_client(client_);
    // Registered on disk too, as a session the service knows is.
    write_metadata_file(metadata_file(), synced_.snapshot());
  }

  std::vector<std::string> patches() const {
    std::vector<std::string> bodies;
    for (const auto& r : svc_.requests_to("PATCH", "/v1/kelvane/sessions/rs_1")) bodies.push_back(r.body);
    return bodies;
  }

  testing::StandIn svc_;
  std::shared_ptr<const client::OpenAiClient> client_;
  SessionHandle synced_ = handle_;
};

TEST_F(RemoteSessionTest, EveryUserMessageSendsTheTitle) {
  svc_.on("PATCH", "/v1/kelvane/sessions/rs_1").json(200, testing::hosted::remote_session("rs_1"));
  synced_.append_event(reply("r", 1));
  synced_.append_event(user("Fix the login page", 2));
  synced_.append_event(summary("s", 3));
  synced_.append_event(user("More", 4));
  const std::string title = R"({"title":"shop: Fix the login page"})";
  ASSERT_TRUE(testing::eventually([&] { return patches().size() >= 2; }));
  EXPECT_EQ(patches(), (std::vector<std::string>{title, title}));

  // A group sends only a title it set itself: the next patch, which follows
  // in order, is the model's.
  synced_.append_events_batch({user("again", 5)});
  synced_.update_model("m2", std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return patches().size() >= 3; }));
  EXPECT_EQ(patches(), (std::vector<std::string>{title, title, R"({"model":"m2"})"}));
}

TEST_F(RemoteSessionTest, NothingIsSentWithoutClientOrRemoteId) {
  const SessionHandle local = handle_with([](SessionRecord&) {});
  local.append_event(user("a", 1));
  synced_.set_sync_client(nullptr);
  synced_.append_event(user("b", 2));
  const SessionHandle unregistered = create(store());
  unregistered.set_sync_client(client_);  // no remote id
  unregistered.append_event(user("c", 3));
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(RemoteSessionTest, ARejectedOrSilentServiceDoesNotFailTheAppend) {
  svc_.on("PATCH", "/v1/kelvane/sessions/rs_1")
      .text(500, "no")
      .json(200, "{}")
      .delay_head(std::chrono::seconds(30));
  clear_log();
  synced_.append_event(user("a", 1));  // rejected
  synced_.append_event(user("b", 2));  // never answered in time
  EXPECT_EQ(handle_.load_events().size(), 2u);
  // Sent in order: the first was answered once the second went out.
  ASSERT_TRUE(testing::eventually([&] { return patches().size() == 2; }));
  EXPECT_TRUE(logged("WARN").empty());
}

// The patch touches no file, so other writers need not wait for the
// service; the lock used to be held across the whole exchange.
TEST_F(RemoteSessionTest, TheWriteLockIsFreeWhileTheServiceAnswers) {
  enum Seen { NotYet, Held, Free };
  std::atomic<Seen> lock_during_patch = NotYet;
  const stdfs::path lock = dir() / ".write.lock";
  svc_.on("PATCH", "/v1/kelvane/sessions/rs_1").handle([&](const testing::RecordedRequest&) {
    lock_during_patch = stdfs::exists(lock) ? Held : Free;
    return testing::Reply::json(200, testing::hosted::remote_session("rs_1"));
  });
  synced_.append_event(user("a", 1));
  ASSERT_TRUE(testing::eventually([&] { return lock_during_patch != NotYet; }));
  EXPECT_EQ(lock_during_patch, Free);
  EXPECT_EQ(patches().size(), 1u);
}

// The title update goes on a task of its own: an append, and so the prompt
// that made it, never waits for the service's answer.
TEST_F(RemoteSessionTest, AnAppendNeverWaitsForTheTitleUpdate) {
  StoreTuning patient = quick_tuning();
  patient.remote_update_limit = std::chrono::hours(1);
  const SessionHandle held = handle_with([](SessionRecord& r) { r.metadata.remote_id = "rs_1"; }, patient);
  held.set_sync_client(client_);
  std::atomic<bool> appended = false;
  std::atomic<bool> answered_after_append = false;
  svc_.on("PATCH", "/v1/kelvane/sessions/rs_1").handle([&](const testing::RecordedRequest&) {
    answered_after_append = testing::eventually([&] { return appended.load(); }, std::chrono::seconds(30));
    return testing::Reply::json(200, testing::hosted::remote_session("rs_1"));
  });
  held.append_event(user("a", 1));
  appended = true;
  EXPECT_TRUE(testing::eventually([&] { return answered_after_append.load(); }));
}

TEST_F(RemoteSessionTest, UpdateModelRecordsItAndPatchesTheRemoteSession) {
  svc_.on("PATCH", "/v1/kelvane/sessions/rs_1").json(200, testing::hosted::remote_session("rs_1"));
  synced_.update_model("m2", "Model Two");
  synced_.update_model("m3", std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return patches().size() >= 2; }));
  const SessionMetadata m = synced_.snapshot();
  EXPECT_EQ(m.model, "m3");
  EXPECT_FALSE(m.model_display_name);
  EXPECT_EQ(m.event_count, 0u);
  EXPECT_EQ(on_disk(), m);
  EXPECT_EQ(read_text(log()), "");
  EXPECT_EQ(patches(), (std::vector<std::string>{R"({"model":"m2","model_display_name":"Model Two"})",
                                                 R"({"model":"m3"})"}));
}

TEST_F(RemoteSessionTest, UpdateCwdStoresAnAbsolutePathAndPatchesTheRemoteSession) {
  svc_.on("PATCH", "/v1/kelvane/sessions/rs_1").json(200, testing::hosted::remote_session("rs_1"));
  synced_.update_cwd("/elsewhere/project");
  EXPECT_EQ(on_disk().cwd, stdfs::path("/elsewhere/project"));
  // A relative directory would mean another place to the next process.
  synced_.update_cwd("sub/dir");
  EXPECT_EQ(on_disk().cwd, stdfs::current_path() / "sub/dir");
  EXPECT_EQ(on_disk(), synced_.snapshot());
  ASSERT_TRUE(testing::eventually([&] { return patches().size() >= 2; }));
  EXPECT_EQ(patches(), (std::vector<std::string>{
                           R"({"cwd":"/elsewhere/project"})",
                           R"({"cwd":")" + (stdfs::current_path() / "sub/dir").string() + R"("})"}));
}

// --- Metadata updates ---------------------------------------------------------------

TEST_F(SessionHandleTest, SyncSequenceAndBaseUrlAreWrittenWhole) {
  const SessionMetadata before = handle_.snapshot();
  handle_.set_remote_sync_seq(42);
  EXPECT_EQ(on_disk().remote_sync_seq, 42u);
  EXPECT_EQ(on_disk().updated_at, before.updated_at);

  handle_.update_api_base_url("http://other");
  EXPECT_EQ(on_disk().api_base_url, "http://other");
  EXPECT_GT(on_disk().updated_at, before.updated_at);
  EXPECT_EQ(on_disk(), handle_.snapshot());
}

// --- Writers on one session ---------------------------------------------------------

TEST_F(SessionHandleTest, TwoHandlesAppendingAtOnceCountEveryEvent) {
  const SessionHandle other = handle_with([](SessionRecord&) {}, StoreTuning{});
  const SessionHandle first = handle_with([](SessionRecord&) {}, StoreTuning{});
  constexpr int kEach = 40;
  auto append_all = [](const SessionHandle& handle, const std::string& name) {
    for (int i = 0; i < kEach; ++i) handle.append_event(reply(name + std::to_string(i), i));
  };
  std::thread a([&] { append_all(first, "a"); });
  std::thread b([&] { append_all(other, "b"); });
  a.join();
  b.join();
  EXPECT_EQ(file_lines(log()).size(), 2u * kEach);
  EXPECT_EQ(on_disk().event_count, 2u * kEach);
}

// A handle whose copy of the metadata is older than the file changes only
// its own fields: what the other handle counted stays counted.
TEST_F(SessionHandleTest, AStaleHandleKeepsWhatAnotherRecordedInSessionJson) {
  struct Case {
    const char* name;
    std::function<void(const SessionHandle&)> change;
    std::function<void(const SessionMetadata&)> check;
    std::uint64_t events_after;
  };
  const Case cases[] = {
      {"append", [](const SessionHandle& h) { h.append_event(reply("late", 9)); },
       [](const SessionMetadata&) {}, 4},
      {"base url", [](const SessionHandle& h) { h.update_api_base_url("http://other"); },
       [](const SessionMetadata& m) { EXPECT_EQ(m.api_base_url, "http://other"); }, 3},
      {"model", [](const SessionHandle& h) { h.update_model("m2", std::nullopt); },
       [](const SessionMetadata& m) { EXPECT_EQ(m.model, "m2"); }, 3},
      {"acknowledged", [](const SessionHandle& h) { h.set_remote_sync_seq(2); },
       [](const SessionMetadata& m) { EXPECT_EQ(m.remote_sync_seq, 2u); }, 3},
      {"close", [](const SessionHandle& h) { h.close("quit"); },
       [](const SessionMetadata& m) { EXPECT_EQ(m.close_reason, "quit"); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(log(), "");
    SessionMetadata reset = handle_.snapshot();
    reset.event_count = 0;
    reset.title.reset();
    reset.close_reason.reset();
    write_metadata_file(metadata_file(), reset);
    const SessionHandle stale = handle_with([&](SessionRecord& r) { r.metadata = reset; });
    const SessionHandle writer = handle_with([&](SessionRecord& r) { r.metadata = reset; });
    writer.append_event(user("Fix the login page", 1));
    writer.append_event(reply("a", 2));
    writer.append_event(reply("b", 3));

    c.change(stale);
    const SessionMetadata after = on_disk();
    EXPECT_EQ(after.event_count, c.events_after);
    EXPECT_EQ(after.title, "shop: Fix the login page");
    c.check(after);
    EXPECT_EQ(stale.snapshot(), after);
  }
}

TEST_F(SessionHandleTest, TheMarkHoldsOurPidAndIsSharedWithinTheProcess) {
  const stdfs::path lock = dir() / ".session.lock";
  const std::string ours = std::to_string(::getpid()) + "\n";
  const SessionHandle other = handle_with([](SessionRecord&) {});
  handle_.hold();
  handle_.hold();  // once per handle
  EXPECT_EQ(read_text(lock), ours);
  other.hold();  // this process holds it already
  handle_.release();
  EXPECT_EQ(read_text(lock), ours);
  other.release();
  EXPECT_FALSE(stdfs::exists(lock));

  // The last copy of a handle gives its hold up.
  handle_with([](SessionRecord&) {}).hold();
  EXPECT_FALSE(stdfs::exists(lock));
}

// A mark refuses the session only while a live process flocks it; one that
// nobody holds was left behind, whatever process its pid names now.
TEST_F(SessionHandleTest, OnlyAMarkThatALiveProcessHoldsRefusesTheSession) {
  const stdfs::path lock = dir() / ".session.lock";
  const std::string id = handle_.snapshot().id;
  const std::uint32_t live = static_cast<std::uint32_t>(::getppid());
  struct Case {
    std::string content;
    bool held;
    std::string message;  // empty: taken over
    std::optional<std::uint32_t> holder;
  };
  const Case cases[] = {
      {std::to_string(live) + "\n", true, "session " + id + " is in use by process " + std::to_string(live),
       live},
      {"not a pid\n", true, "session is in use by another process. Remove " + lock.string() + " if stale.",
       std::nullopt},
      {std::to_string(live) + "\n", false, "", std::nullopt},
      {"1\n", false, "", std::nullopt},
      {"not a pid\n", false, "", std::nullopt},
      {std::to_string(dead_pid()) + "\n", false, "", std::nullopt},
      {std::to_string(::getpid()) + "\n", false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + (c.held ? " held" : " left behind"));
    write_text(lock, c.content);
    std::optional<testing::HeldLockFile> holder;
    if (c.held) holder.emplace(lock, c.content);
    if (c.message.empty()) {
      handle_.hold();
      EXPECT_EQ(read_text(lock), std::to_string(::getpid()) + "\n");
      handle_.release();
    } else {
      const Error error = error_of([&] { handle_.hold(); });
      EXPECT_EQ(error.full_text(), c.message);
      ASSERT_NE(error.find<SessionInUse>(), nullptr);
      EXPECT_EQ(error.find<SessionInUse>()->pid, c.holder);
      EXPECT_EQ(read_text(lock), c.content);
      stdfs::remove(lock);
    }
  }
}

// Nothing has reaped the killed holder yet: its pid still answers
// kill(pid, 0), but it holds nothing.
TEST_F(SessionHandleTest, TheMarkOfAKilledProcessLeftUnreapedIsTakenOver) {
  const stdfs::path lock = dir() / ".session.lock";
  testing::LockHoldingChild child(lock);
  EXPECT_EQ(error_of([&] { handle_.hold(); }).full_text(),
            "session " + handle_.snapshot().id + " is in use by process " + std::to_string(child.pid()));
  child.kill_and_leave_unreaped();
  ASSERT_EQ(::kill(child.pid(), 0), 0);
  handle_.hold();
  EXPECT_EQ(read_text(lock), std::to_string(::getpid()) + "\n");
  handle_.release();
  EXPECT_FALSE(stdfs::exists(lock));
}

// --- Compaction ---------------------------------------------------------------------

// 801 events: a user message every 100th, output chunks every 7th, replies.
std::vector<SessionEvent> long_log(std::size_t n = 801) {
  std::vector<SessionEvent> events;
  for (std::size_t i = 0; i < n; ++i) {
    const int t = static_cast<int>(i);
    if (i % 100 == 0) {
      events.push_back(user("u" + std::to_string(i), t));
    } else if (i % 7 == 0) {
      events.push_back(chunk("c" + std::to_string(i), t));
    } else {
      events.push_back(reply("r" + std::to_string(i), t));
    }
  }
  return events;
}

TEST_F(SessionHandleTest, CompactionLeavesALogOf800EventsAlone) {
  write_log(long_log(800));
  const std::string before = read_text(log());
  clear_log();
  handle_.compact_events();
  EXPECT_EQ(read_text(log()), before);
  EXPECT_TRUE(logged("compacted").empty());
}

TEST_F(SessionHandleTest, CompactionKeepsEachSelectedEventOnce) {
  const auto events = long_log();
  std::string text;
  for (const auto& e : events) text += e.to_json_text() + "\n" + (&e == &events[5] ? "not an event\n" : "");
  write_text(log(), text);
  write_text(dir() / "events.jsonl.tmp", "left over by a crash");
  clear_log();

  handle_.compact_events();
  const auto kept = prune_events_for_chat(events, 400);
  EXPECT_EQ(load_events(log()), kept);
  EXPECT_EQ(file_lines(log()).size(), kept.size());
  EXPECT_EQ(handle_.snapshot().event_count, kept.size());
  EXPECT_EQ(on_disk().event_count, kept.size());
  EXPECT_FALSE(stdfs::exists(dir() / "events.jsonl.tmp"));
  EXPECT_FALSE(stdfs::exists(dir() / ".write.lock"));
  const auto info = logged("compacted session events on disk");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("original=801 compacted=" + std::to_string(kept.size())), std::string::npos);
}

// The reply just shown survives however many events the selection pins:
// every event of the latest turn, from its user message on, stays (output
// chunks aside, which no compaction keeps).
TEST_F(SessionHandleTest, CompactionKeepsTheLatestTurnWhole) {
  struct Case {
    const char* name;
    int turns;           // earlier turns: a user message and a reply each
    int last_turn_work;  // replies after the latest user message, before its answer
  };
  const Case cases[] = {
      {"the user messages alone fill the selection", 1000, 0},
      {"the latest turn outgrows what is left of it", 300, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SessionEvent> events;
    int t = 0;
    for (int i = 0; i < c.turns; ++i) {
      events.push_back(user("u" + std::to_string(i), t++));
      events.push_back(reply("r" + std::to_string(i), t++));
    }
    const std::size_t latest = events.size();
    events.push_back(user("the latest question", t++));
    for (int i = 0; i < c.last_turn_work; ++i) {
      events.push_back(reply("w" + std::to_string(i), t++));
      events.push_back(chunk("c" + std::to_string(i), t++));
    }
    events.push_back(reply("the reply just shown", t++));
    events.push_back(SessionEvent::SessionClosed{time_at(t++), "completed"});
    ASSERT_GE(events.size(), 801u);
    write_log(events);

    handle_.compact_events();
    std::vector<SessionEvent> expected;
    const auto selected = chat_kept_positions(events, 400);
    for (std::size_t i = 0; i < events.size(); ++i) {
      const bool in_latest_turn = i >= latest && events[i].kind_name() != "tool_output_chunk";
      if (in_latest_turn || std::binary_search(selected.begin(), selected.end(), i))
        expected.push_back(events[i]);
    }
    const auto kept = load_events(log());
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(on_disk().event_count, kept.size());
    ASSERT_GE(kept.size(), 2u);
    const auto* shown = std::get_if<SessionEvent::AssistantMessage>(&kept[kept.size() - 2].value);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->content, "the reply just shown");
  }
}

// Only events the service had acknowledged count: after the log shrank, an
// unchanged sequence number would skip events never sent.
TEST_F(SessionHandleTest, CompactionRebasesTheAcknowledgedCount) {
  const auto events = long_log();
  write_log(events);
  handle_.set_remote_sync_seq(600);
  handle_.compact_events();
  const auto positions = chat_kept_positions(events, 400);
  const auto below = std::count_if(positions.begin(), positions.end(), [](std::size_t p) { return p < 600; });
  EXPECT_EQ(handle_.snapshot().remote_sync_seq, static_cast<std::uint64_t>(below));
  EXPECT_EQ(on_disk().remote_sync_seq, static_cast<std::uint64_t>(below));

  // A count another writer lowered on disk wins over a higher one in memory.
  write_log(events);
  SessionMetadata lowered = on_disk();
  lowered.remote_sync_seq = 0;
  write_metadata_file(metadata_file(), lowered);
  handle_.compact_events();
  EXPECT_EQ(handle_.snapshot().remote_sync_seq, 0u);
}

TEST_F(SessionHandleTest, CompactionRebuildsTheIndex) {
  const auto state = state::LocalState::open(dir_.path() / "data" / "state.sqlite");
  // Lower limits: every event is indexed through its own connection.
  StoreTuning tuning = quick_tuning();
  tuning.compaction_threshold = 101;
  tuning.compaction_keep_limit = 50;
  const SessionHandle indexed = handle_with([&](SessionRecord& r) { r.state = state; }, tuning);
  const auto events = long_log(101);
  write_log(events);
  state.session_index().index_session(indexed.snapshot(), events);
  const auto rows = [&] { return index_rows(state, indexed.snapshot().id); };
  ASSERT_EQ(rows(), events.size());

  indexed.compact_events();
  const auto kept = prune_events_for_chat(events, 50);
  EXPECT_EQ(load_events(log()), kept);
  EXPECT_EQ(rows(), kept.size());
}

TEST_F(SessionHandleTest, CompactionFromEventsInHandReadsTheLogAgainOnceItChanged) {
  const auto events = long_log();
  write_log(events);
  const StampedEvents read = load_stamped_events(log());
  ASSERT_TRUE(read.stamp);
  ASSERT_EQ(read.events, events);
  const SessionEvent later = reply("appended after the read", 900);
  struct Case {
    const char* name;
    std::function<void()> change;  // the log after it was read
    std::vector<SessionEvent> expected_from;
  };
  std::vector<SessionEvent> with_later = events;
  with_later.push_back(later);
  std::vector<SessionEvent> replaced = events;
  // The same text with one letter changed.
  std::get<SessionEvent::UserMessage>(replaced[0].value).content[0] ^= 1;
  const Case cases[] = {
      {"unchanged", [] {}, events},
      {"appended to", [&] { handle_.append_event(later); }, with_later},
      {"replaced by another file of the same size",
       [&] {
         std::string text;
         for (const auto& e : replaced) text += e.to_json_text() + "\n";
         ASSERT_EQ(text.size(), read_text(log()).size());
         write_text(dir() / "other.jsonl", text);
         stdfs::rename(dir() / "other.jsonl", log());
       },
       replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_log(events);
    const StampedEvents in_hand = load_stamped_events(log());
    ASSERT_TRUE(in_hand.stamp);
    c.change();
    handle_.compact_events(in_hand.events, *in_hand.stamp);
    EXPECT_EQ(load_events(log()), prune_events_for_chat(c.expected_from, 400));
  }
  // A stamp is never one of another state of the file.
  write_log(events);
  const auto before = log_file_stamp(log());
  handle_.append_event(later);
  EXPECT_NE(log_file_stamp(log()), before);
  EXPECT_EQ(log_file_stamp(dir() / "missing.jsonl"), std::nullopt);
}

TEST_F(SessionHandleTest, CompactionGivesUpOnAHeldLockAndChangesNothing) {
  write_log(long_log());
  const std::string before = read_text(log());
  const testing::HeldLockFile holder(dir() / ".write.lock", std::to_string(::getpid()) + "\n");
  EXPECT_THAT(error_of([&] { handle_.compact_events(); }).full_text(),
              ::testing::StartsWith("could not acquire session lock: "));
  EXPECT_EQ(read_text(log()), before);
}

// --- Closing ------------------------------------------------------------------------

TEST_F(SessionHandleTest, CloseRecordsTheReasonAndTheClosingEvent) {
  handle_.append_event(user("a", 1));
  handle_.close("quit");
  handle_.close("");
  EXPECT_EQ(on_disk().close_reason, "");
  const auto events = handle_.load_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<SessionEvent::SessionClosed>(events[1].value).reason, "quit");
  EXPECT_EQ(std::get<SessionEvent::SessionClosed>(events[2].value).reason, "");
  EXPECT_EQ(on_disk().event_count, 3u);
}

TEST_F(SessionHandleTest, CloseCompactsALongLogAndKeepsTheClosingEvent) {
  write_log(long_log());
  handle_.close("completed");
  const auto events = handle_.load_events();
  EXPECT_LT(events.size(), 801u);
  EXPECT_EQ(events.back().kind_name(), "session_closed");
}

TEST_F(SessionHandleTest, CloseFailsOnlyWhenTheReasonOrEventCannotBeWritten) {
  std::optional<testing::HeldLockFile> holder;
  holder.emplace(dir() / ".write.lock", std::to_string(::getpid()) + "\n");
  EXPECT_THAT(error_of([&] { handle_.close("quit"); }).full_text(),
              ::testing::StartsWith("could not acquire session lock: "));
  // "session.json" is not written without the lock either.
  EXPECT_EQ(on_disk().close_reason, std::nullopt);
  holder.reset();
  stdfs::remove(dir() / ".write.lock");

  // A log that cannot be opened fails the closing event only.
  stdfs::remove(log());
  stdfs::create_directory(log());
  EXPECT_THAT(error_of([&] { handle_.close("quit"); }).full_text(), ::testing::StartsWith("open "));
  EXPECT_EQ(on_disk().close_reason, "quit");  // recorded before the append
}

TEST_F(SessionHandleTest, CloseSweepsStaleHandlesAndOldSuggestions) {
  const stdfs::path workspace = dir_.path() / "workspace";
  write_text(workspace / "notes.txt", "x");
  const auto state = state::LocalState::open(dir_.path() / "data" / "state.sqlite");
  const SessionHandle session = handle_with([&](SessionRecord& r) {
    r.metadata.cwd = workspace;
    r.state = state;
  });
  write_metadata_file(metadata_file(), session.snapshot());
  // A handle taken from notes.txt (relative to the workspace) at another time.
  context::ContextStore::for_session(dir(), workspace)
      .create_handle({.label = "notes",
                      .payload = nlohmann::json("x"),
                      .source_path = "notes.txt",
                      .source_modified_at = time_at(0)});
  state.suggestions().suggest_memory("user", "likes tabs", std::nullopt);
  state.connect().execute_batch("UPDATE memory_suggestions SET created_at = '2000-01-01T00:00:00+00:00'");

  clear_log();
  session.close("quit");
  EXPECT_EQ(logged("cleaned up stale context handles").size(), 1u);
  EXPECT_EQ(logged("expired stale memory/skill suggestions").size(), 1u);
  EXPECT_TRUE(context::ContextStore::for_session(dir(), workspace).list_handles().empty());
}

}  // namespace
}  // namespace kelvane::session
