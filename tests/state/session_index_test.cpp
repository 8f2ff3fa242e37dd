#include <gtest/gtest.h>

#include <random>

#include "state_fixture.hpp"

namespace kelvane::state {
namespace {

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
    state_.index_event(s, e);
  }

  std::vector<std::string> contents(const std::vector<SessionSearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.content);
    return out;
  }
};

TEST_F(SessionIndexTest, SessionRowIsUpsertedColumnByColumn) {
  state_.index_session_info(session("s1", "Shop: fix it"));
  EXPECT_EQ(text("SELECT created_at || '|' || updated_at || '|' || cwd || '|' || model || '|' || title FROM "
                 "sessions"),
            "2025-03-01T09:00:00+00:00|2025-03-01T10:00:00+00:00|/work/shop|m1|Shop: fix it");
  auto later = session("s1");
  later.event_count = 9;
  state_.index_session_info(later);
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
  EXPECT_EQ(contents(state_.search_sessions("lost", 10)), std::vector<std::string>{"lost words"});
}

TEST_F(SessionIndexTest, SearchRanksSessionsByMatchCountThenTime) {
  const auto busy = session("busy", "Busy");
  const auto quiet = session("quiet");
  add(busy, "alpha one", 1);
  add(busy, "alpha two", 2);
  add(quiet, "alpha three", 3);
  add(busy, "beta only", 4);
  const auto hits = state_.search_sessions("  alpha ", 10);
  EXPECT_EQ(contents(hits), (std::vector<std::string>{"alpha two", "alpha one", "alpha three"}));
  EXPECT_EQ(hits[0].session_id, "busy");
  EXPECT_EQ(hits[0].title, "Busy");
  EXPECT_EQ(hits[2].title, std::nullopt);
  EXPECT_EQ(hits[0].cwd, "/work/shop");
  EXPECT_EQ(hits[0].at, parse_datetime("2025-03-01T09:00:02Z"));
  // Words are required prefixes.
  EXPECT_EQ(contents(state_.search_sessions("alp tw", 10)), std::vector<std::string>{"alpha two"});
  EXPECT_EQ(state_.search_sessions("alpha", 0).size(), 0u);
  EXPECT_EQ(state_.search_sessions("   ", 10).size(), 0u);
}

TEST_F(SessionIndexTest, SearchIsCappedAtFifty) {
  const auto s = session("s1");
  for (int i = 0; i < 60; ++i) add(s, "word " + std::to_string(i), i);
  EXPECT_EQ(state_.search_sessions("word", 200).size(), 50u);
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
    ASSERT_NO_THROW(hits = state_.search_sessions(c.query, 10));
    EXPECT_EQ(hits.size(), c.finds ? 1u : 0u);
  }
  EXPECT_NO_THROW(state_.search_sessions(std::string("foo\0bar", 7), 10));
}

TEST_F(SessionIndexTest, DeleteRemovesEventAndFullTextRowsButKeepsSession) {
  const auto s = session("gone");
  const auto other = session("kept");
  state_.index_session_info(s);
  add(s, "shared words", 1);
  add(s, "more shared", 2);
  add(other, "shared too", 3);
  state_.delete_session_events("gone");
  EXPECT_EQ(contents(state_.search_sessions("shared", 10)), std::vector<std::string>{"shared too"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 'gone'"), 1);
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

  auto conn = state_.connect();
  auto plain = conn.prepare(
      "SELECT f.session_id, f.title, f.cwd, f.kind, f.content, e.at,\n"
      "COUNT(*) OVER (PARTITION BY f.session_id) AS match_count\n"
      "FROM session_events_fts f\n"
      "JOIN session_events e ON e.id = f.rowid\n"
      "WHERE session_events_fts MATCH ?1\n"
      "ORDER BY match_count DESC, e.at DESC\n"
      "LIMIT ?2");
  const char* queries[] = {"alpha", "beta",   "alpha gamma", "delta betamax", "a",
                           "tok1",  "tok299", "orphan",      "nothing"};
  const std::uint64_t limits[] = {0, 1, 2, 5, 13, 50, 200};
  for (const char* query : queries) {
    for (const std::uint64_t limit : limits) {
      SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit));
      plain.reset();
      plain.bind(1, fts_match_expression(query));
      plain.bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 50)));
      std::vector<std::string> expected;
      while (plain.step()) {
        expected.push_back(plain.column_text(0) + "|" + plain.column_optional_text(1).value_or("<none>") +
                           "|" + plain.column_text(2) + "|" + plain.column_text(3) + "|" +
                           plain.column_text(4) + "|" + plain.column_text(5));
      }
      std::vector<std::string> actual;
      for (const auto& h : state_.search_sessions(query, limit)) {
        actual.push_back(h.session_id + "|" + h.title.value_or("<none>") + "|" + h.cwd + "|" + h.kind + "|" +
                         h.content + "|" + format_datetime(h.at));
      }
      EXPECT_EQ(actual, expected);
    }
  }
}

}  // namespace
}  // namespace kelvane::state
