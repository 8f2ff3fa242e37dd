#include "state/session_index.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iterator>
#include <random>
#include <string_view>

#include "session/store/search_fixture.hpp"
#include "sqlite/sqlite.hpp"
#include "state/record_fields.hpp"
#include "state/state_detail.hpp"
#include "state_fixture.hpp"
#include "support/files.hpp"

namespace kelvane::state {
namespace {

/// The hits of the plain ranking statement (every hit counted per session
/// by a window function, then sorted), one line per hit.
std::vector<std::string> plain_search(LocalState& state, std::string_view query, std::uint64_t limit) {
  auto conn = state.connect();
  auto plain = conn.prepare(
      "SELECT f.session_id, f.title, f.cwd, f.kind, f.content, e.at,\n"
      "COUNT(*) OVER (PARTITION BY f.session_id) AS match_count\n"
      "FROM session_events_fts f\n"
      "JOIN session_events e ON e.id = f.rowid\n"
      "WHERE session_events_fts MATCH ?1\n"
      "ORDER BY match_count DESC, e.at DESC\n"
      "LIMIT ?2");
  plain.bind(1, fts_match_expression(query));
  plain.bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 50)));
  std::vector<std::string> out;
  while (plain.step()) {
    out.push_back(plain.column_text(0) + "|" + plain.column_optional_text(1).value_or("<none>") + "|" +
                  plain.column_text(2) + "|" + plain.column_text(3) + "|" + plain.column_text(4) + "|" +
                  plain.column_text(5));
  }
  return out;
}

std::vector<std::string> lines(const std::vector<SessionSearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) {
    out.push_back(h.session_id + "|" + h.title.value_or("<none>") + "|" + h.cwd + "|" + h.kind + "|" +
                  h.content + "|" + format_datetime(h.at));
  }
  return out;
}

class SessionIndexTest : public StateTest {
 protected:
  SessionIndexInfo session(std::string id, std::optional<std::string> title = std::nullopt) {
    SessionIndexInfo s;
    s.id = std::move(id);
    s.created_at = parse_datetime("2025-03-01T09:00:00Z");
    s.updated_at = parse_datetime("2025-03-01T10:00:00Z");
    s.cwd = "/work/shop";
    s.model = "m1";
    s.title = std::move(title);
    s.event_count = 3;
    return s;
  }

  void add(const SessionIndexInfo& s, const std::string& content, int second, std::string kind = "user") {
    IndexedEvent e;
    e.at = parse_datetime("2025-03-01T09:00:00Z") + std::chrono::seconds(second);
    e.kind = std::move(kind);
    e.content = content;
    e.raw_json = R"({"kind":"user_message"})";
    state_.session_index().index_event(s, e);
  }

  std::vector<std::string> contents(const std::vector<SessionSearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.content);
    return out;
  }
};

TEST_F(SessionIndexTest, SessionRowIsUpsertedColumnByColumn) {
  state_.session_index().index_session_info(session("s1", "Shop: fix it"));
  EXPECT_EQ(text("SELECT created_at || '|' || updated_at || '|' || cwd || '|' || model || '|' || title FROM "
                 "sessions"),
            "2025-03-01T09:00:00+00:00|2025-03-01T10:00:00+00:00|/work/shop|m1|Shop: fix it");
  auto later = session("s1");
  later.event_count = 9;
  state_.session_index().index_session_info(later);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE title IS NULL AND event_count = 9"), 1);
}

TEST_F(SessionIndexTest, BlankTextAndRepeatsStoreNothing) {
  const auto s = session("s1");
  add(s, "  \n ", 1, "assistant");
  add(s, "hello world", 2);
  add(s, "hello world", 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events_fts"), 1);
  EXPECT_EQ(text("SELECT kind || '|' || content || '|' || at FROM session_events"),
            "user|hello world|2025-03-01T09:00:02+00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events e JOIN session_events_fts f ON f.rowid = e.id"), 1);
}

TEST_F(SessionIndexTest, FailedFullTextInsertLeavesNoEventRow) {
  const auto s = session("s1");
  // Make the full-text insert fail after the event row went in: a plain
  // table stands in for the full-text one and refuses this content.
  exec(
      "DROP TABLE session_events_fts; CREATE TABLE session_events_fts (session_id, title, cwd, kind, "
      "content CHECK (content <> 'lost words'))");
  EXPECT_EQ(error_text([&] { add(s, "lost words", 1); }), "CHECK constraint failed: content <> 'lost words'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events"), 0);
  exec("DROP TABLE session_events_fts");
  state_.migrate();
  add(s, "lost words", 1);
  EXPECT_EQ(contents(state_.session_index().search_sessions("lost", 10)),
            std::vector<std::string>{"lost words"});
}

TEST_F(SessionIndexTest, SearchRanksSessionsByMatchCountThenTime) {
  const auto busy = session("busy", "Busy");
  const auto quiet = session("quiet");
  add(busy, "alpha one", 1);
  add(busy, "alpha two", 2);
  add(quiet, "alpha three", 3);
  add(busy, "beta only", 4);
  const auto hits = state_.session_index().search_sessions("  alpha ", 10);
  EXPECT_EQ(contents(hits), (std::vector<std::string>{"alpha two", "alpha one", "alpha three"}));
  EXPECT_EQ(hits[0].session_id, "busy");
  EXPECT_EQ(hits[0].title, "Busy");
  EXPECT_EQ(hits[2].title, std::nullopt);
  EXPECT_EQ(hits[0].cwd, "/work/shop");
  EXPECT_EQ(hits[0].at, parse_datetime("2025-03-01T09:00:02Z"));
  // Words are required prefixes.
  EXPECT_EQ(contents(state_.session_index().search_sessions("alp tw", 10)),
            std::vector<std::string>{"alpha two"});
  EXPECT_EQ(state_.session_index().search_sessions("alpha", 0).size(), 0u);
  EXPECT_EQ(state_.session_index().search_sessions("   ", 10).size(), 0u);
}

TEST_F(SessionIndexTest, SearchIsCappedAtFifty) {
  const auto s = session("s1");
  for (int i = 0; i < 60; ++i) add(s, "word " + std::to_string(i), i);
  EXPECT_EQ(state_.session_index().search_sessions("word", 200).size(), 50u);
}

TEST(FtsMatchExpression, QuotesEveryWord) {
  EXPECT_EQ(fts_match_expression(" alpha  beta "), R"("alpha"* "beta"*)");
  EXPECT_EQ(fts_match_expression(R"(say"hi")"), R"("say""hi"""*)");
  EXPECT_EQ(fts_match_expression("a\xE2\x80\x83"
                                 "b"),
            R"("a"* "b"*)");  // EM SPACE separates
}

TEST_F(SessionIndexTest, QueriesWithOperatorsQuotesOrNonAsciiNeverFail) {
  const auto s = session("s1");
  add(s, "foo-bar kind:tool NEAR(x) AND café \"quoted\" naïve 東京タワー", 1, "tool_result");
  struct Case {
    const char* query;
    bool finds;
  };
  const Case cases[] = {
      {"foo-bar", true},
      {"kind:tool", true},
      {"NEAR(x)", true},
      {"AND", true},
      {"OR", false},
      {"NOT", false},
      {"\"", false},
      {"\"quoted\"", true},
      {"caf\xC3\xA9", true},
      {"na\xC3\xAFve", true},
      {"*", false},
      {"(", false},
      {"^foo", true},
      {"{col}", false},
      {"-", false},
      {"東京", true},
      {"\xFF\xFE", false},
      {"a\x01"
       "b",
       false},
      {"foo\"bar", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<SessionSearchResult> hits;
    ASSERT_NO_THROW(hits = state_.session_index().search_sessions(c.query, 10));
    EXPECT_EQ(hits.size(), c.finds ? 1u : 0u);
  }
  EXPECT_NO_THROW(state_.session_index().search_sessions(std::string("foo\0bar", 7), 10));
}

TEST_F(SessionIndexTest, DeleteRemovesEventAndFullTextRowsButKeepsSession) {
  const auto s = session("gone");
  const auto other = session("kept");
  state_.session_index().index_session_info(s);
  add(s, "shared words", 1);
  add(s, "more shared", 2);
  add(other, "shared too", 3);
  state_.session_index().delete_session_events("gone");
  EXPECT_EQ(contents(state_.session_index().search_sessions("shared", 10)),
            std::vector<std::string>{"shared too"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 'gone'"), 1);
}

// A compaction deletes a session's events and stores them anew. A search
// running meanwhile answers from one state of the index, whichever two of
// its statements the compaction falls between.
TEST_F(SessionIndexTest, SearchSeesOneStateWhileASessionIsCompacted) {
  const auto busy = session("busy", "Busy");
  const auto calm = session("calm");
  const auto store_busy = [&] {
    for (int n = 0; n < 12; ++n) add(busy, "apple " + std::to_string(n), n);
    add(busy, "pear", 20);
  };
  store_busy();
  add(calm, "apple calm", 30);
  add(calm, "apple again", 31);
  const auto before = lines(state_.session_index().search_sessions("apple", 50));
  ASSERT_EQ(before.size(), 14u);

  int gaps = 0;
  {
    auto conn = state_.connect();
    search_sessions_on(conn, "apple", 50, [&] { ++gaps; });
  }
  ASSERT_GT(gaps, 0);
  for (int gap = 0; gap < gaps; ++gap) {
    SCOPED_TRACE("compacted after read " + std::to_string(gap + 1));
    int reads = 0;
    auto conn = state_.connect();
    const auto hits = search_sessions_on(conn, "apple", 50, [&] {
      if (reads++ != gap) return;
      state_.session_index().delete_session_events("busy");
      store_busy();
    });
    EXPECT_EQ(lines(hits), before);
    // The compacted index answers alike.
    EXPECT_EQ(lines(state_.session_index().search_sessions("apple", 50)), before);
  }
}

// The search ranks with a query shaped for speed; this checks it against the
// plain statement (every hit counted per session by a window function, then
// sorted) on a fixture full of ties: equal counts, equal times within and
// across sessions, absent titles, and rows present in only one of the two
// tables. Hits equal in count and time come in the order the plain
// statement leaves them (by session, then by row).
TEST_F(SessionIndexTest, SearchAnswersAsThePlainRankingStatement) {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* words[] = {"alpha", "beta", "gamma", "delta", "alphabet", "betamax"};
  const char* kinds[] = {"user", "assistant", "tool_result"};
  std::vector<SessionIndexInfo> sessions;
  for (int i = 0; i < 24; ++i) {
    auto s = session("s" + std::to_string(100 + pick(1000)),
                     i % 3 == 0 ? std::nullopt : std::optional<std::string>("Title " + std::to_string(i)));
    s.cwd = "/work/p" + std::to_string(i % 4);
    sessions.push_back(std::move(s));
  }
  for (int n = 0; n < 300; ++n) {
    const auto& s = sessions[static_cast<std::size_t>(pick(pick(3) == 0 ? 4 : 24))];
    std::string content;
    for (int w = 0; w < 1 + pick(4); ++w) content += std::string(words[pick(6)]) + " ";
    content += "tok" + std::to_string(n);
    add(s, content, pick(6), kinds[pick(3)]);
  }
  // A full-text row whose event row is gone, and an event row without one.
  exec(
      "INSERT INTO session_events_fts (rowid, session_id, title, cwd, kind, content) VALUES (100000, 's100', "
      "NULL, '/w', 'user', 'alpha beta gamma orphan');"
      "INSERT INTO session_events (session_id, at, kind, content, raw_json) VALUES ('s100', "
      "'2025-03-01T09:00:09+00:00', 'user', 'alpha unindexed', '{}')");

  const char* queries[] = {"alpha", "beta",   "alpha gamma", "delta betamax", "a",
                           "tok1",  "tok299", "orphan",      "nothing"};
  const std::uint64_t limits[] = {0, 1, 2, 5, 13, 50, 200};
  for (const char* query : queries) {
    for (const std::uint64_t limit : limits) {
      SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit));
      EXPECT_EQ(lines(state_.session_index().search_sessions(query, limit)),
                plain_search(state_, query, limit));
    }
  }
}

// Sessions are told apart by small ordinals kept beside the index; every size
// of ordinal, including those SQLite writes as surrogate code points and
// those too large to be written as one character, counts its hits right.
TEST_F(SessionIndexTest, SessionsOfEveryOrdinalSizeRankAsThePlainStatement) {
  const std::int64_t ordinals[] = {1, 94, 2014, 55263, 55300, 65500, 1114078, 1114079, 5000000};
  int second = 0;
  for (std::size_t i = 0; i < std::size(ordinals); ++i) {
    const std::string id = "o" + std::to_string(ordinals[i]);
    exec("INSERT INTO session_event_sessions (ordinal, session_id) VALUES (" + std::to_string(ordinals[i]) +
         ", '" + id + "')");
    const auto s = session(id, "T" + std::to_string(i));
    // A different number of hits per session, and as many other events.
    for (std::size_t n = 0; n < 3 + (i * 5) % 11; ++n) {
      add(s, "needle " + std::to_string(n), second++ % 7);
      add(s, "hay " + std::to_string(n), second++ % 7);
    }
  }
  // A session with many events and only a few hits among them, and one
  // whose hits all share one time.
  const auto big = session("big");
  for (int n = 0; n < 400; ++n) add(big, (n % 40 == 7 ? "needle big " : "straw ") + std::to_string(n), n);
  const auto flat = session("flat");
  for (int n = 0; n < 12; ++n) add(flat, "needle flat " + std::to_string(n), 3);
  for (const char* query : {"needle", "needle big", "hay", "straw", "n", "ne", "nee"}) {
    for (const std::uint64_t limit : {1, 7, 20, 50}) {
      SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit));
      EXPECT_EQ(lines(state_.session_index().search_sessions(query, limit)),
                plain_search(state_, query, limit));
    }
  }
  // Moving or removing an event row takes its hit along.
  exec("UPDATE session_events SET id = id + 100000 WHERE content = 'needle flat 0'");
  exec("DELETE FROM session_events WHERE content = 'needle 1'");
  EXPECT_EQ(lines(state_.session_index().search_sessions("needle", 50)), plain_search(state_, "needle", 50));
}

// A full-text table made earlier with prefix indexes is kept, and answers
// short prefixes from them; it must find the same rows as a table without
// them, for non-ASCII text as well.
TEST_F(SessionIndexTest, PrefixIndexesFindWhatAWordScanFinds) {
  exec(
      "DROP TABLE session_events_fts;"
      "CREATE VIRTUAL TABLE session_events_fts USING fts5(session_id UNINDEXED, title UNINDEXED, cwd "
      "UNINDEXED, kind UNINDEXED, content, prefix='1 2 3')");
  const auto s = session("s1");
  const char* texts[] = {"Élan vital",  "élève ÉCOLE",      "straße Strasse", "東京タワー 東大",
                         "naïve naive", "a ab abc abcd",    "Ǆemal ǅ",        "ωμέγα Ωmega",
                         "x-ray x_ray", "İstanbul istanbul"};
  int second = 0;
  for (const char* t : texts) add(s, t, second++);
  exec(
      "CREATE VIRTUAL TABLE words_only USING fts5(content);"
      "INSERT INTO words_only (rowid, content) SELECT rowid, content FROM session_events_fts");
  auto conn = state_.connect();
  auto rows = [&](std::string_view table, const std::string& expression) {
    auto stmt =
        conn.prepare(std::string("SELECT group_concat(rowid) FROM (SELECT rowid FROM ") + std::string(table) +
                     " WHERE " + std::string(table) + " MATCH ?1 ORDER BY rowid)");
    stmt.bind(1, expression);
    EXPECT_TRUE(stmt.step());
    return stmt.column_optional_text(0).value_or("");
  };
  for (const char* prefix : {"é",  "É",   "el", "éc", "st", "str", "东", "東",  "東京", "na", "naï", "a",
                             "ab", "abc", "ǆ",  "Ǆe", "ω",  "Ωm",  "x",  "x-r", "i",    "İs", "is"}) {
    SCOPED_TRACE(prefix);
    const auto expression = fts_match_expression(prefix);
    EXPECT_EQ(rows("session_events_fts", expression), rows("words_only", expression));
  }
}

// A database made before the prefix indexes and owner chunks is brought
// over in place on open: every indexed row stays and is found as before.
TEST(SessionIndexMigration, OlderDatabaseKeepsEveryRowAndSearchesAlike) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.sqlite";
  {
    auto conn = sqlite::Connection::open(path);
    conn.execute_batch(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, cwd "
        "TEXT NOT NULL, model TEXT NOT NULL, title TEXT, event_count INTEGER NOT NULL);"
        "CREATE TABLE session_events (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, at "
        "TEXT "
        "NOT NULL, kind TEXT NOT NULL, content TEXT NOT NULL, raw_json TEXT NOT NULL, UNIQUE(session_id, at, "
        "kind, content));"
        "CREATE VIRTUAL TABLE session_events_fts USING fts5(session_id UNINDEXED, title UNINDEXED, cwd "
        "UNINDEXED, kind UNINDEXED, content);");
    auto event = conn.prepare(
        "INSERT INTO session_events (session_id, at, kind, content, raw_json) VALUES (?1, ?2, 'user', ?3, "
        "'{}')");
    auto fts = conn.prepare(
        "INSERT INTO session_events_fts (rowid, session_id, title, cwd, kind, content) VALUES (?1, ?2, ?3, "
        "'/w', 'user', ?4)");
    for (int n = 0; n < 700; ++n) {
      const std::string sid = "old" + std::to_string(n % 7 == 0 ? 0 : n % 5);
      const std::string content = "word" + std::to_string(n % 13) + " common " + std::to_string(n);
      event.reset();
      event.bind(1, sid);
      event.bind(
          2, "2025-03-01T09:00:" + std::string(n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + "+00:00");
      event.bind(3, content);
      event.run();
      // Gaps in the ids, as deleted sessions leave them.
      if (n % 97 == 5) continue;
      fts.reset();
      fts.bind(1, conn.last_insert_rowid());
      fts.bind(2, sid);
      fts.bind(3, n % 2 == 0 ? std::optional<std::string>("Old") : std::nullopt);
      fts.bind(4, content);
      fts.run();
    }
    conn.execute_batch("DELETE FROM session_events WHERE id BETWEEN 300 AND 340");
  }
  LocalState state = LocalState::open(path);
  auto count = [&](std::string_view sql) {
    auto conn = state.connect();
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.step());
    return stmt.column_int64(0);
  };
  // The full-text table stays as it was made.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'session_events_fts' AND sql LIKE "
                  "'%kind UNINDEXED, content)'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'session_events_fts_previous'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events_fts"), 700 - 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events"), 700 - 41);
  for (const char* query : {"common", "word1", "word12 common", "c", "wo", "1"}) {
    SCOPED_TRACE(query);
    const auto expected = plain_search(state, query, 50);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(lines(state.session_index().search_sessions(query, 50)), expected);
  }
  // New events are indexed and counted beside the old ones.
  SessionIndexInfo s;
  s.id = "old3";
  s.cwd = "/w";
  IndexedEvent e;
  e.at = parse_datetime("2025-03-01T10:00:00Z");
  e.kind = "user";
  e.content = "common fresh";
  e.raw_json = "{}";
  state.session_index().index_event(s, e);
  EXPECT_EQ(lines(state.session_index().search_sessions("common", 50)), plain_search(state, "common", 50));
  const auto schema = [&] {
    auto conn = state.connect();
    auto stmt = conn.prepare("SELECT group_concat(sql, ';') FROM sqlite_master");
    EXPECT_TRUE(stmt.step());
    return stmt.column_text(0);
  };
  const auto before = schema();
  LocalState::open(path);
  EXPECT_EQ(schema(), before);
}

// A database written by the build before the owner chunks were set by the
// writers (its rows stored through a per-row trigger, a compacted session's
// dropped rows listed stale) is taken over in place: the trigger goes, and
// every search finds what it found there.
TEST(SessionIndexMigration, ADatabaseOfTheTriggerLayoutSearchesAsItDidThere) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.sqlite";
  std::filesystem::copy_file(search_fixture::data_dir() / "state.sqlite", path);
  LocalState state = LocalState::open(path);
  const auto count = [&](std::string_view sql) {
    auto conn = state.connect();
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.step());
    return stmt.column_int64(0);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'session_events_owner_insert'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('session_indexed_logs')\n"
                  "WHERE name IN ('log_size', 'log_modified')"),
            2);
  EXPECT_GT(count("SELECT COUNT(*) FROM session_indexed_logs WHERE log_size IS NULL"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM session_events_fts_stale"), 0);
  EXPECT_EQ(search_fixture::results(state),
            testing::read_text(search_fixture::data_dir() / "db_results.txt"));

  // Rows stored now count with the session's earlier ones.
  SessionIndexInfo s;
  s.id = "fixture-c";
  s.cwd = "/work/c";
  s.title = "c: third";
  for (int n = 0; n < 300; ++n) {
    IndexedEvent e;
    e.at = parse_datetime("2025-03-01T10:00:00Z") + std::chrono::seconds(n);
    e.kind = "user";
    e.content = "alpha fresh " + std::to_string(n);
    e.raw_json = "{}";
    state.session_index().index_event(s, e);
  }
  for (const char* query : {"alpha", "fresh", "alpha fresh 29", "widget"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(lines(state.session_index().search_sessions(query, 50)), plain_search(state, query, 50));
  }
  EXPECT_EQ(state.session_index().search_sessions("alpha", 1).at(0).session_id, "fixture-c");
}

}  // namespace
}  // namespace kelvane::state
