#include "session/store/session_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "ids/ids.hpp"
#include "session/store/chat_history.hpp"
#include "session/store/consistency.hpp"
#include "session/store/event_log.hpp"
#include "session/store/metadata_file.hpp"
#include "sqlite/sqlite.hpp"
#include "state/session_index.hpp"
#include "store_fixture.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {
namespace {

namespace stdfs = std::filesystem;
using namespace store_testing;
using kelvane::testing::error_of;
using kelvane::testing::read_text;
using kelvane::testing::write_text;

// Parses into ordered_json, which keeps the keys in the order of the text; plain nlohmann::json
// would sort them, and a comparison could no longer tell in which order the file was written.
std::vector<std::string> keys_of(const std::string& json_text) {
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(json_text);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

// Counts direct entries only, not those of subdirectories. A directory that does not exist counts
// as 0, where directory_iterator would throw, so "nothing left behind" holds whether or not the
// parent was ever made.
std::size_t entries_in(const stdfs::path& dir) {
  if (!stdfs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

config::RuntimeConfig client_settings(const std::string& base_url) {
  config::RuntimeConfig cfg;
  cfg.api_base_url = base_url;
  cfg.api_key = "k1";
  cfg.model = "m1";
  return cfg;
}

class SessionStoreTest : public StoreTest {
 protected:
  // Opens the same database file on each call, so two stores built from it in one test share one
  // index. The optional matches the parameter of store(), which without it gives a store that has
  // no index at all.
  std::optional<state::LocalState> state() const {
    return state::LocalState::open(dir_.path() / "data" / "state.sqlite");
  }
};

// --- Creation ------------------------------------------------------------------

TEST_F(SessionStoreTest, CreatesTheSessionFilesUnderAFreshRoot) {
  // The store is a temporary that is gone after this statement; the handle has to go on working
  // without it.
  const SessionHandle handle = create(store());
  const SessionMetadata m = handle.snapshot();
  EXPECT_TRUE(ids::is_uuid_hex(m.id));
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.created_at, m.updated_at);
  EXPECT_EQ(m.event_count, 0u);
  EXPECT_EQ(handle.session_dir(), root() / m.id);

  const stdfs::path dir = root() / m.id;
  EXPECT_TRUE(stdfs::is_directory(dir / "contexts"));
  EXPECT_EQ(read_text(dir / "events.jsonl"), "");
  // Compares names and order alike. The optional fields title and remote_id must be absent rather
  // than null while they have no value.
  EXPECT_EQ(keys_of(read_text(dir / "session.json")),
            (std::vector<std::string>{"version", "id", "created_at", "updated_at", "cwd", "model",
                                      "api_base_url", "event_count", "remote_sync_seq"}));
  // The three are contexts, events.jsonl and session.json.
  EXPECT_EQ(entries_in(dir), 3u);  // no temporary file is left
}

TEST_F(SessionStoreTest, TwoCreationsGetTheirOwnIds) {
  const auto s = store();
  EXPECT_NE(create(s).snapshot().id, create(s).snapshot().id);
  EXPECT_EQ(entries_in(root()), 2u);
}

TEST_F(SessionStoreTest, RegistersWithTheHostedServiceWhenAsked) {
  testing::StandIn svc;
  testing::hosted::serve_remote_sessions(svc, "rs_1");
  auto client = std::make_shared<const client::OpenAiClient>(client_settings(svc.base_url()));
  clear_log();
  // The store is given only what remote_registration() makes of the client; the id that the
  // service answers with has to reach both the handle's snapshot and session.json.
  const SessionHandle handle =
      store().create_session(NewSession{.cwd = "/work/shop",
                                        .model = "m1",
                                        .api_base_url = "http://api",
                                        .model_display_name = "Model One",
                                        .register_remote = remote_registration(client)});
  const SessionMetadata m = handle.snapshot();
  EXPECT_EQ(m.remote_id, "rs_1");
  EXPECT_EQ(m.remote_sync_seq, 0u);
  EXPECT_NE(read_text(root() / m.id / "session.json").find("\"remote_id\": \"rs_1\""), std::string::npos);
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].header("x-api-key"), "k1");
  // The whole body is compared as text, so the order of its keys counts too. It carries the local
  // id, which therefore has to be chosen before the service is asked.
  EXPECT_EQ(svc.requests()[0].body, R"({"id":")" + m.id +
                                        R"(","model":"m1","model_display_name":"Model One",)"
                                        R"("api_base_url":"http://api","cwd":"/work/shop"})");
  EXPECT_TRUE(logged("failed to register remote session").empty());
}

// Covers an answer with an error status, a 201 whose body has a number where the id belongs, and
// no service at all. In each case creation still succeeds, and the one trace of the failure is a
// single warning that holds the cause.
TEST_F(SessionStoreTest, AFailedRegistrationKeepsTheSessionLocal) {
  struct Case {
    const char* name;
    std::function<void(testing::StandIn&)> script;
    // Part of the logged error.
    std::string error;
  };
  const Case cases[] = {
      {"server error",
       [](testing::StandIn& svc) { svc.on("POST", "/v1/kelvane/sessions").text(500, "down"); },
       "create remote session failed with 500 Internal Server Error: down"},
      {"unreadable answer",
       [](testing::StandIn& svc) { svc.on("POST", "/v1/kelvane/sessions").json(201, R"({"id":7})"); },
       "parse remote session"},
      {"unreachable service", [](testing::StandIn& svc) { svc.stop(); }, "POST http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StandIn svc;
    c.script(svc);
    auto client = std::make_shared<const client::OpenAiClient>(client_settings(svc.base_url()));
    clear_log();
    const SessionHandle handle = store().create_session(NewSession{
        .cwd = "/w", .model = "m1", .api_base_url = "u", .register_remote = remote_registration(client)});
    EXPECT_FALSE(handle.snapshot().remote_id);
    // Looks for the bare key name, so a null remote_id in the file would fail here as well.
    EXPECT_EQ(read_text(handle.session_dir() / "session.json").find("remote_id"), std::string::npos);
    const auto warnings = logged("failed to register remote session; continuing local-only");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.error), std::string::npos) << warnings[0];
  }
}

TEST_F(SessionStoreTest, AServiceThatNeverAnswersDoesNotHoldUpCreation) {
  // The answer is a valid 201 that would give the session the id "rs_1", but its head is held back
  // for 30 s, while quick_tuning() limits the wait to 500 ms. A session without a remote id
  // therefore shows that the store stopped waiting before the answer came.
  testing::StandIn svc;
  svc.on("POST", "/v1/kelvane/sessions")
      .json(201, testing::hosted::remote_session("rs_1"))
      .delay_head(std::chrono::seconds(30));
  auto client = std::make_shared<const client::OpenAiClient>(client_settings(svc.base_url()));
  const SessionHandle handle = store().create_session(NewSession{
      .cwd = "/w", .model = "m1", .api_base_url = "u", .register_remote = remote_registration(client)});
  EXPECT_FALSE(handle.snapshot().remote_id);
}

TEST_F(SessionStoreTest, AFailedCreationLeavesNoSessionDirectory) {
  // A working directory that is not UTF-8 cannot be written.
  auto error = error_of([&] { create(store(), stdfs::path("/work/\xff")); });
  // The front of the chain is the outermost context. The byte 0xff never occurs in UTF-8, so the
  // metadata cannot be turned into JSON text.
  EXPECT_EQ(error.chain().front(), "serialize session metadata");
  EXPECT_EQ(entries_in(root()), 0u);

  // A database that cannot be opened.
  write_text(dir_.path() / "not-a-db", "plain text");
  // LocalState is built from the path here, not through LocalState::open(), so the plain text file
  // is not refused until create() needs the database. By then a session directory may exist, and
  // it has to be gone after the throw.
  const SessionStore bound(root(), state::LocalState(dir_.path() / "not-a-db"), quick_tuning());
  EXPECT_THROW(create(bound), Error);
  EXPECT_EQ(entries_in(root()), 0u);
}

TEST_F(SessionStoreTest, IndexesTheNewSession) {
  const auto s = store(state());
  const std::string id = create(s).snapshot().id;
  // Reads the row over a connection of its own, so it sees only what creation has committed.
  auto conn = s.state()->connect();
  auto stmt = conn.prepare("SELECT event_count FROM sessions WHERE id = ?1");
  stmt.bind(1, id);
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_int64(0), 0);
}

TEST_F(SessionStoreTest, ALoadAfterAppendsFindsTheIndexedLogTheAppendsLeft) {
  const auto s = store(state());
  const SessionHandle handle = create(s);
  const auto at = time::now_utc();  // nanoseconds survive the log
  // The events are chosen to be hard to carry through JSON unchanged: a time with its full
  // precision, a fraction, a negative number, a non-ASCII letter and object keys given out of
  // order. If one of them read back differently, its key would change and the load would rewrite
  // the index.
  handle.append_event(SessionEvent::UserMessage{at, "run the tests", std::nullopt});
  handle.append_events_batch(
      {SessionEvent::ToolInvocation{at, "c1", "bash", nlohmann::json{{"b", 0.1}, {"a", {-1, "x\u00e9"}}},
                                    std::nullopt},
       SessionEvent::ToolResult{at, "c1", "bash", false, "exit 1\n", std::nullopt},
       SessionEvent::AssistantMessage{at, "  ", {}, {}, "stop", std::nullopt}});
  handle.append_event(SessionEvent::SessionClosed{at, "done"});
  const auto indexed_log = [&] {
    auto conn = s.state()->connect();
    auto stmt = conn.prepare(
        "SELECT indexed_keys || '|' || hex(digest) FROM session_indexed_logs WHERE session_id = ?1");
    stmt.bind(1, handle.snapshot().id);
    return stmt.step() ? stmt.column_text(0) : "<none>";
  };
  const std::string appended = indexed_log();
  // Five events were appended but only three count as indexed keys, so the number must not be
  // taken for the length of the log.
  EXPECT_EQ(appended.substr(0, 2), "3|");
  // The events read back from the log make the same keys as those
  // appended, so the load recognises them all and rewrites nothing.
  s.load(handle.snapshot().id);
  EXPECT_EQ(indexed_log(), appended);
}

// --- Listing -------------------------------------------------------------------

TEST_F(SessionStoreTest, ListsReadableSessionsNewestFirst) {
  EXPECT_TRUE(store().list_sessions().empty());  // no root yet

  const auto s = store();
  const SessionHandle older = create(s);
  const SessionHandle newer = create(s);
  // The event times are 10:00:10 and 10:00:20, in the same order as the creations, so both point
  // to the same session as the newer one.
  older.append_event(user("a", 10));
  newer.append_event(user("b", 20));
  // From here on the root gets entries that must be passed over without failing the listing: a
  // file, a directory without metadata, JSON that breaks off and JSON with a wrong type.
  write_text(root() / "plain-file", "x");
  stdfs::create_directories(root() / "no-metadata");
  write_text(root() / "not-json" / "session.json", "{");
  write_text(root() / "wrong-types" / "session.json", R"({"version":"one"})");
  // The link leads to a perfectly readable session; following it would list that session twice and
  // make the count 3.
  stdfs::create_directory_symlink(root() / newer.snapshot().id, root() / "link");

  const auto listed = s.list_sessions();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, newer.snapshot().id);
  EXPECT_EQ(listed[1].id, older.snapshot().id);
}

TEST_F(SessionStoreTest, ARootThatIsNotADirectoryCannotBeListed) {
  // A root that is missing gives an empty list, but one that exists and cannot be read as a
  // directory is an error.
  write_text(root(), "a file");
  EXPECT_EQ(error_of([&] { store().list_sessions(); }).chain().front(), "read " + root().string());
}

// --- Loading -------------------------------------------------------------------

TEST_F(SessionStoreTest, LoadsMetadataAndEventsWithATitleFromTheFirstUserMessage) {
  const auto s = store();
  const std::string id = create(s).snapshot().id;
  // Written by hand: no title in session.json.
  write_text(root() / id / "events.jsonl", reply("hi", 1).to_json_text() + "\n" +
                                               user("Fix the login page\nplease", 2).to_json_text() + "\n" +
                                               user("later", 3).to_json_text() + "\n");

  const LoadedSession loaded = s.load(id);
  EXPECT_EQ(loaded.events.size(), 3u);
  // "shop" is the last part of the working directory /work/shop. The rest is the first line of the
  // first user message: the reply before it is passed over, and "please" after the line feed is
  // dropped.
  EXPECT_EQ(loaded.metadata.title, "shop: Fix the login page");
  EXPECT_EQ(loaded.handle.snapshot().title, "shop: Fix the login page");
  // The derived title lives in the loaded metadata and the handle only; loading does not write it
  // back to the file.
  EXPECT_EQ(read_text(root() / id / "session.json").find("title"), std::string::npos);
}

TEST_F(SessionStoreTest, LoadsWhatItCanAndWarnsOfAMissingCount) {
  const auto s = store();
  const SessionHandle handle = create(s);
  const std::string id = handle.snapshot().id;
  // Both appends are counted in session.json, and that recorded 2 is what every case below is
  // measured against.
  handle.append_events_batch({reply("a", 1), reply("b", 2)});

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::size_t events;
    bool mismatch;
  };
  const stdfs::path log = root() / id / "events.jsonl";
  const std::string good = read_text(log);
  // The torn line and the garbage line are skipped and were never counted, so 2 events still match
  // the recorded 2 and no warning is due. Only the removed log, read as 0 events, disagrees with
  // the count, and even then the load succeeds.
  const Case cases[] = {
      {"intact", [] {}, 2, false},
      {"torn last line", [&] { write_text(log, good + "{\"kind\":\"user_mes"); }, 2, false},
      {"line that does not parse", [&] { write_text(log, "garbage\n" + good); }, 2, false},
      {"events missing", [&] { stdfs::remove(log); }, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(log, good);
    c.damage();
    // Without this, the warning of an earlier case would be counted again in the next.
    clear_log();
    const LoadedSession loaded = s.load(id);
    EXPECT_EQ(loaded.events.size(), c.events);
    const auto warnings = logged("session event count mismatch; events may have been lost or corrupted");
    EXPECT_EQ(warnings.size(), c.mismatch ? 1u : 0u);
    if (c.mismatch) {
      EXPECT_NE(warnings[0].find("expected=2 actual=0"), std::string::npos) << warnings[0];
    }
  }
}

TEST_F(SessionStoreTest, RefusesBrokenMetadataNamingTheFile) {
  const auto s = store();
  const std::string id = create(s).snapshot().id;
  const stdfs::path metadata = root() / id / "session.json";
  const std::string good = read_text(metadata);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string context;
  };
  // The context tells the kinds of failure apart: "read" when the file cannot be had, "parse" when
  // its text is not JSON or its fields have the wrong types.
  const Case cases[] = {
      {"missing", [&] { stdfs::remove(metadata); }, "read "},
      {"not JSON", [&] { write_text(metadata, good.substr(0, good.size() / 2)); }, "parse "},
      {"wrong types", [&] { write_text(metadata, R"({"version":1,"id":7})"); }, "parse "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(metadata, good);
    c.damage();
    EXPECT_EQ(error_of([&] { s.load(id); }).chain().front(), c.context + metadata.string());
  }
}

// Only absence gives an empty optional. A file that is there but broken must throw, or a caller
// would take a damaged session for one that does not exist.
TEST_F(SessionStoreTest, MetadataThatIsNotThereIsNothingButBrokenMetadataStillFails) {
  const auto s = store();
  const std::string id = create(s).snapshot().id;
  const stdfs::path metadata = root() / id / "session.json";
  ASSERT_TRUE(read_metadata_file_if_exists(metadata).has_value());
  EXPECT_EQ(read_metadata_file_if_exists(metadata)->id, id);
  EXPECT_FALSE(read_metadata_file_if_exists(root() / id / "none.json").has_value());
  write_text(metadata, "{");
  EXPECT_EQ(error_of([&] { read_metadata_file_if_exists(metadata); }).chain().front(),
            "parse " + metadata.string());
}

TEST_F(SessionStoreTest, RefusesIdsThatAreNotPlainNamesBeforeTouchingAnyPath) {
  const auto s = store();
  const SessionHandle victim = create(s);
  // A session outside the sessions directory that a crafted id could reach.
  const stdfs::path outside = dir_.path() / "outside";
  // With valid metadata in place, a load that followed "../outside" would find a session there, so
  // the refusal can only come from the check of the id itself.
  write_text(outside / "session.json", read_text(root() / victim.snapshot().id / "session.json"));
  // The length 5 is passed so that the string keeps the NUL and what follows; built from the
  // literal alone it would end at "ab" and be an acceptable name.
  const std::string ids[] = {
      "", ".", "..", "../outside", "a/b", "/etc", "..\\outside", std::string("ab\0cd", 5), "a\nb"};
  for (const auto& id : ids) {
    SCOPED_TRACE(::testing::PrintToString(id));
    EXPECT_THAT(error_of([&] { s.load(id); }).full_text(), ::testing::StartsWith("invalid session id"));
    EXPECT_THROW(s.session_dir(id), Error);
  }
  EXPECT_EQ(entries_in(outside), 1u);
}

TEST_F(SessionStoreTest, LoadingIndexesEveryEventOnceAndFailsWithoutTheDatabase) {
  auto s = store(state());
  const SessionHandle handle = create(s);
  const std::string id = handle.snapshot().id;
  handle.append_events_batch({user("alpha", 1), reply("beta", 2)});
  // Empties the index of this session's events, so that the first load has to put them back; the
  // second load then finds them there and must not add to the hits.
  s.state()->session_index().delete_session_events(id);
  s.load(id);
  s.load(id);
  EXPECT_EQ(s.state()->session_index().search_sessions("alpha", 10).size(), 1u);
  EXPECT_EQ(s.state()->session_index().search_sessions("beta", 10).size(), 1u);

  write_text(dir_.path() / "not-a-db", "plain text");
  const SessionStore broken(root(), state::LocalState(dir_.path() / "not-a-db"), quick_tuning());
  EXPECT_THROW(broken.load(id), Error);
  // The same session loads once the store has no database, so the failure above comes from the
  // index and not from the files.
  EXPECT_NO_THROW(store().load(id));
}

// A log to be continued that compaction will shorten is read one event at a
// time: only what compaction keeps is held, and the index gets those events
// through the compaction, never the rest.
TEST_F(SessionStoreTest, ALongLogLoadedToContinueHoldsOnlyWhatCompactionKeeps) {
  // The log built below has to be longer than the threshold of 101, and the same limit of 50 is
  // passed to compaction_kept_positions() further down; the numbers must change together.
  StoreTuning tuning = quick_tuning();
  tuning.compaction_threshold = 101;
  tuning.compaction_keep_limit = 50;
  const SessionStore s(root(), state(), tuning);
  const SessionStore whole_store(dir_.path() / "whole", state::LocalState::open(dir_.path() / "whole.sqlite"),
                                 tuning);
  const std::string id = create(s).snapshot().id;
  stdfs::create_directories(dir_.path() / "whole");
  // Copies the session before its log is filled, so that both stores hold the same id and
  // metadata, each with its own index. One is then compacted from a lean load and the other from a
  // whole one.
  stdfs::copy(root() / id, dir_.path() / "whole" / id, stdfs::copy_options::recursive);
  std::vector<SessionEvent> events;
  // Each round adds 5 events and round 3 one more, so 29 rounds make 146 and the thirtieth ends
  // the loop at 151.
  for (int t = 0; events.size() < 150; ++t) {
    events.push_back(user("question " + std::to_string(t), t));
    events.push_back(
        SessionEvent::ToolInvocation{time_at(t), "c" + std::to_string(t), "bash", {}, std::nullopt});
    events.push_back(chunk("output " + std::to_string(t), t));
    events.push_back(SessionEvent::ToolResult{time_at(t), "c" + std::to_string(t), "bash", true,
                                              "result " + std::to_string(t), std::nullopt});
    events.push_back(reply("answer " + std::to_string(t), t));
    // The closing event sits at position 20 with 130 events after it, yet the long log must still
    // be reported as closed.
    if (t == 3) events.push_back(SessionEvent::SessionClosed{time_at(t), "quit"});
  }
  std::string text;
  for (const auto& e : events) text += e.to_json_text() + "\n";
  write_text(root() / id / "events.jsonl", text);
  write_text(dir_.path() / "whole" / id / "events.jsonl", text);
  const auto rows = [](const SessionStore& store, const std::string& session) {
    auto conn = store.state()->connect();
    auto stmt =
        conn.prepare("SELECT kind || '|' || content FROM session_events WHERE session_id = ?1 ORDER BY id");
    stmt.bind(1, session);
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  };

  LoadedSession loaded = s.load_to_continue(id);
  // Worked out from the full list of events, while the lean load had to find the same positions
  // reading one event at a time.
  const std::vector<std::size_t> kept = compaction_kept_positions(events, 50);
  ASSERT_TRUE(loaded.long_log);
  EXPECT_EQ(loaded.long_log->event_count, events.size());
  EXPECT_EQ(loaded.long_log->kept, kept);
  EXPECT_TRUE(loaded.long_log->closed);
  EXPECT_EQ(loaded.long_log->gaps, validate_event_consistency(events));
  std::vector<SessionEvent> expected;
  for (const std::size_t i : kept) expected.push_back(events[i]);
  EXPECT_EQ(loaded.events, expected);
  EXPECT_EQ(loaded.metadata.title, "shop: question 0");
  ASSERT_TRUE(loaded.log_stamp);
  // Until the compaction runs, the index holds no event of this session, and a search for a word
  // of its title finds nothing.
  EXPECT_EQ(rows(s, id), std::vector<std::string>{});
  EXPECT_EQ(s.state()->session_index().search_sessions("shop", 10).size(), 0u);

  // Compacted from what is in hand, the log and the index end as a whole
  // load and compaction leave them.
  EXPECT_TRUE(loaded.handle.compact_events(loaded.events, loaded.long_log->kept, loaded.long_log->event_count,
                                           *loaded.log_stamp));
  LoadedSession whole = whole_store.load(id);
  whole.handle.compact_events(whole.events, *whole.log_stamp);
  EXPECT_EQ(read_text(root() / id / "events.jsonl"), read_text(dir_.path() / "whole" / id / "events.jsonl"));
  EXPECT_EQ(rows(s, id), rows(whole_store, id));
  // Guards the comparison above, which two empty indexes would also pass.
  EXPECT_FALSE(rows(s, id).empty());

  // Read whole, it is what a load makes of it.
  LoadedSession again = s.load_to_continue(id);
  // The compacted log no longer exceeds the threshold, so the load returns all its events and
  // leaves long_log empty.
  EXPECT_FALSE(again.long_log);
  write_text(root() / id / "events.jsonl", text);
  LoadedSession lean = s.load_to_continue(id);
  ASSERT_TRUE(lean.long_log);
  // Replaces the kept events with the whole log in the same LoadedSession and clears long_log,
  // whose positions would no longer fit the list.
  s.load_whole(lean);
  EXPECT_FALSE(lean.long_log);
  EXPECT_EQ(lean.events, events);
  EXPECT_EQ(lean.events, s.load(id).events);
}

// Copies of a store share their locks, while a store built anew over the same root has its own.
// Handles from creation and from loading both carry the lock of their id, so holders of either
// exclude one another.
TEST_F(SessionStoreTest, SharesOneSyncLockPerIdWithinAStore) {
  const auto s = store();
  const auto copy = s;
  EXPECT_EQ(s.sync_lock_for("a"), copy.sync_lock_for("a"));
  EXPECT_NE(s.sync_lock_for("a"), s.sync_lock_for("b"));
  EXPECT_NE(s.sync_lock_for("a"), store().sync_lock_for("a"));

  const SessionHandle handle = create(s);
  const std::string id = handle.snapshot().id;
  EXPECT_EQ(handle.sync_lock(), s.sync_lock_for(id));
  EXPECT_EQ(s.load(id).handle.sync_lock(), s.sync_lock_for(id));
}

}  // namespace
}  // namespace kelvane::session
