/*
 * Checks how session events become searchable rows, from picking an event's text to storing,
 * appending, compacting, purging and searching. indexed_event_text turns an event into a kind and
 * a text, or into nothing; the results land in session_events and, under the same row id, in
 * session_events_fts, while session_indexed_logs keeps a key count and a digest for a session's
 * log. The fixtures build on each other: the first supplies session metadata, the second a small
 * fixed log and helpers that compare the tables with it. Compaction runs in two steps that the
 * later tests take in order: index_compacted_session drops event rows and lists their full-text
 * rows as stale, then purge_stale_rows removes those in batches.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "session/record/session_event.hpp"
#include "session/record/session_metadata.hpp"
#include "sqlite/sqlite.hpp"
#include "state/record_fields.hpp"
#include "state/session_index.hpp"
#include "state_fixture.hpp"
#include "text/unicode.hpp"

namespace kelvane::state {
namespace {

using E = session::SessionEvent;

// The fraction of a second is there on purpose: the stored and printed times below must carry the
// .250 through.
const time::Timestamp kAt = parse_datetime("2025-03-01T09:05:07.250Z");

TEST(IndexedEventText, ElevenKindsAreIndexedWithTheirLabels) {
  // The arguments are given with "path" first, but nlohmann::json sorts object keys, so the
  // expected text has "limit" first.
  E::ToolInvocation invocation{kAt, "c1", "read_file", nlohmann::json{{"path", "a"}, {"limit", 2}}, {}};
  // The false flag is what puts the word "failed" between the tool name and the output in the
  // expected text.
  E::ToolResult failed{kAt, "c1", "bash", false, "exit 1", {}};
  E::ToolOutputChunk chunk{kAt, "c1", "bash", "stdout", "line", {}};
  E::TurnSummary summary{kAt, "completed", "2 tools", {}};
  E::VerificationRun verification;
  verification.at = kAt;
  verification.run.command = "make test";
  verification.run.stdout_summary = "ok";
  verification.run.stderr_summary = "warn";
  E::AgenticArtifactCreated artifact{kAt, "ag_1", "code_map", "Code map", "12 files"};
  E::AgenticWorkstreamUpdated workstream{kAt, "ws_1", "running", "step 2"};
  struct Case {
    const char* name;
    session::SessionEvent event;
    // The kind and the text to be indexed; nullopt means the event must yield nothing at all,
    // which differs from yielding a blank text.
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"user", E::UserMessage{kAt, "hello", {}}, std::pair{"user", "hello"}},
      {"assistant", E::AssistantMessage{kAt, "answer", {}, {}, {}, {}}, std::pair{"assistant", "answer"}},
      {"invocation", invocation, std::pair{"tool_invocation", R"(read_file {"limit":2,"path":"a"})"}},
      {"failed result", failed, std::pair{"tool_result", "bash failed exit 1"}},
      {"output chunk", chunk, std::pair{"tool_output", "bash stdout line"}},
      {"queued", E::QueuedPrompt{kAt, "later"}, std::pair{"queued", "later"}},
      {"turn summary", summary, std::pair{"turn_summary", "completed\n2 tools"}},
      {"verification", verification, std::pair{"verification", "make test ok warn"}},
      {"artifact", artifact, std::pair{"agentic_artifact", "code_map Code map\n12 files"}},
      {"workstream", workstream, std::pair{"agentic_workstream", "ws_1 running\nstep 2"}},
      {"error", E::Error{kAt, "boom", {}}, std::pair{"error", "boom"}},
      {"not indexed", E::SessionClosed{kAt, {}}, std::nullopt},
      // A search's answer holds earlier hits; its call is still indexed.
      {"session search result", E::ToolResult{kAt, "c2", "search_sessions", true, "{\"results\": []}", {}},
       std::nullopt},
      {"session search call", E::ToolInvocation{kAt, "c2", "search_sessions", {{"query", "q"}}, {}},
       std::pair{"tool_invocation", R"(search_sessions {"query":"q"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indexed_event_text(c.event), c.expected);
  }
}

class SessionEventIndexTest : public StateTest {
 protected:
  // The title and cwd reappear word for word in the expected search output, so changing them here
  // means changing that JSON too.
  session::SessionMetadata metadata() {
    session::SessionMetadata m;
    m.version = 1;
    m.id = "0123456789abcdef0123456789abcdef";
    m.created_at = kAt;
    m.updated_at = kAt;
    m.cwd = "/work/shop";
    m.model = "m1";
    m.title = "shop: hello";
    m.event_count = 3;
    return m;
  }
};

// Of the three events one is stored: the assistant message has text, but only blanks, and a
// SessionClosed has no indexed text. The metadata still says event_count 3, so that number is not
// the number of rows.
TEST_F(SessionEventIndexTest, IndexSessionStoresIndexedKindsWithTheirLine) {
  const std::vector<session::SessionEvent> events = {
      E::UserMessage{kAt, "hello there", {}},
      E::AssistantMessage{kAt + std::chrono::seconds(1), "  ", {}, {}, {}, {}},
      E::SessionClosed{kAt + std::chrono::seconds(2), {}},
  };
  state_.session_index().index_session(metadata(), events);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events"), 1);
  // The row keeps the event's own JSON beside the extracted text, so the whole event can be read
  // back from the index.
  EXPECT_EQ(text("SELECT raw_json FROM session_events"), events[0].to_json_text());
  // The same instant has two spellings: the column ends in "+00:00", while the compact JSON of a
  // hit, checked below, ends in "Z". Queries that compare the column must use the first form.
  EXPECT_EQ(text("SELECT at FROM session_events"), "2025-03-01T09:05:07.250+00:00");
  // "hel" finds "hello there" because a query word matches as a prefix.
  const auto hits = state_.session_index().search_sessions("hel", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "shop: hello");
  EXPECT_EQ(hits[0].kind, "user");
  EXPECT_EQ(to_compact_json(hits[0]),
            R"({"session_id":"0123456789abcdef0123456789abcdef","title":"shop: hello","cwd":"/work/shop",)"
            R"("kind":"user","content":"hello there","at":"2025-03-01T09:05:07.250Z"})");
}

TEST_F(SessionEventIndexTest, NotIndexedOrBlankEventsNeverOpenTheDatabase) {
  // A handle on a path that cannot be opened: the event must not try.
  testing::TempDir dir;
  // A regular file takes the place of a directory, so no database can be created beneath it. The
  // temporary stream closes at the end of the statement, which leaves the file in place before the
  // handle is made.
  std::ofstream(dir.path() / "file") << "x";
  LocalState unusable(dir.path() / "file" / "state.sqlite");
  EXPECT_NO_THROW(unusable.session_index().index_session_event(metadata(), E::SessionClosed{kAt, {}}));
  EXPECT_NO_THROW(unusable.session_index().index_session_event(metadata(), E::UserMessage{kAt, " \n", {}}));
  // A blank query has to return before a connection is made, just as the blank event above does.
  EXPECT_NO_THROW(unusable.session_index().search_sessions("  ", 5));
  // The counter-check: an event with real text does need the database and fails, which shows that
  // the three calls above passed because they did not open it.
  EXPECT_THROW(unusable.session_index().index_session_event(metadata(), E::UserMessage{kAt, "x", {}}), Error);
}

// Indexing a long session writes in short transactions: another connection
// that writes meanwhile waits for one of them at most, well within its busy
// time-out, and reads are never held up.
TEST_F(SessionEventIndexTest, ALongIndexLeavesOtherWritersAndReadersTheirTurn) {
  // The log has to be long enough for the loop below to get several writes in while the indexer is
  // still running.
  constexpr int kEvents = 40000;
  std::vector<session::SessionEvent> events;
  events.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    events.push_back(E::UserMessage{
        kAt + std::chrono::milliseconds(i), "event " + std::to_string(i) + " of a long log", {}});
  }
  // Atomic because the indexer thread clears it while this thread polls it as its loop condition.
  std::atomic<bool> indexing{true};
  std::thread indexer([&] {
    state_.session_index().index_session(metadata(), events);
    indexing = false;
  });
  // A connection of its own, not one from state_, so that the busy time-out is the one set here. A
  // write that waits longer than a second for the lock throws and ends up in failures.
  auto other = sqlite::Connection::open(state_.path());
  sqlite::ConnectionSettings settings;
  settings.busy_timeout = std::chrono::milliseconds(1000);
  other.configure(settings);
  std::vector<std::string> failures;
  int while_indexing = 0;
  for (int n = 0; indexing; ++n) {
    try {
      auto write = other.prepare(
          "INSERT INTO memory_entries (id, target, content, created_at, updated_at)\n"
          "VALUES (?1, 'memory', ?1, '2025-03-01T09:00:00+00:00', '2025-03-01T09:00:00+00:00')");
      write.bind(1, "mem_" + std::to_string(n));
      write.run();
      auto read = other.prepare("SELECT COUNT(*) FROM memory_entries");
      EXPECT_TRUE(read.step());
      // Holds only if each earlier insert went in: round 0 expects 1 row, round 1 expects 2. It
      // also shows that a read gets its answer while the indexer writes.
      EXPECT_EQ(read.column_int64(0), n + 1);
    } catch (const Error& e) {
      // Collected instead of thrown, since leaving the loop by an exception would skip the join
      // below and destroy a running thread.
      failures.push_back(e.full_text());
    }
    // Checked again after the write, so a round counts only if the indexer was still at work when
    // its statements had finished.
    if (indexing) ++while_indexing;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The row counts below are read after the join, when the indexer has returned from
  // index_session.
  indexer.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Guards against an empty pass: had the indexing ended before the first round finished, the loop
  // would have shown nothing about concurrent writers.
  EXPECT_GT(while_indexing, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events"), kEvents);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events_fts"), kEvents);
  // Finds the last event of the log, so the final transaction was committed too. No other number
  // below 40000 starts with 39999, hence one hit.
  EXPECT_EQ(state_.session_index().search_sessions("event 39999", 5).size(), 1u);
}

// --- Re-indexing a session's log -------------------------------------------------

class SessionReindexTest : public SessionEventIndexTest {
 protected:
  // Gives each session its own id with otherwise equal metadata, so that several can share one
  // database and differ only in their rows.
  session::SessionMetadata metadata_of(std::string id) {
    session::SessionMetadata m = metadata();
    m.id = std::move(id);
    return m;
  }

  // Six events with four keys: position 2 is of a kind that is not indexed and position 4 is
  // blank. The tests address events by position and expect the count 4, so adding or moving one
  // here changes them as well.
  std::vector<session::SessionEvent> log() {
    E::ToolOutputChunk chunk{kAt + std::chrono::seconds(2), "c1", "bash", "stdout",
                             "all 12 tests passed",         {}};
    return {E::UserMessage{kAt, "first question", {}},
            E::AssistantMessage{kAt + std::chrono::seconds(1), "second", {}, {}, {}, {}},
            E::SessionClosed{kAt + std::chrono::seconds(1), {}},
            chunk,
            E::AssistantMessage{kAt + std::chrono::seconds(3), " ", {}, {}, {}, {}},
            E::UserMessage{kAt + std::chrono::seconds(4), "fourth question", {}}};
  }

  /// The keys of `events` that have no event row, or no full-text row, in
  /// session `id`.
  std::vector<std::string> missing_keys(const std::string& id,
                                        const std::vector<session::SessionEvent>& events) {
    std::vector<std::string> missing;
    auto conn = state_.connect();
    // The text is compared in both tables, so a full-text row that exists but holds other words
    // counts as missing too.
    auto row = conn.prepare(
        "SELECT COUNT(*) FROM session_events e JOIN session_events_fts f ON f.rowid = e.id\n"
        "WHERE e.session_id = ?1 AND e.at = ?2 AND e.kind = ?3 AND e.content = ?4 AND f.content = ?4");
    for (const auto& event : events) {
      const auto found = indexed_event_text(event);
      // Events that the index does not store by design are passed over; otherwise the closed and
      // the blank event would be reported as missing each time.
      if (!found || text::trim(found->second).empty()) continue;
      // The statement is reused for each event, and SQLite refuses new bindings on a statement
      // that has been stepped and not reset.
      row.reset();
      row.bind(1, id);
      // Must be the text form that the at column holds, since the query compares strings and not
      // instants.
      row.bind(2, format_datetime(event.timestamp()));
      row.bind(3, found->first);
      row.bind(4, found->second);
      EXPECT_TRUE(row.step());
      // Anything but exactly one match is reported, so a doubled row would show up here as well.
      if (row.column_int64(0) != 1) missing.push_back(found->first + "|" + found->second);
    }
    return missing;
  }

  /// The number of keys and the digest of the session's indexed log.
  std::string indexed_log(const std::string& id) {
    auto conn = state_.connect();
    auto row = conn.prepare(
        "SELECT indexed_keys || '|' || hex(digest) FROM session_indexed_logs WHERE session_id = ?1");
    row.bind(1, id);
    return row.step() ? row.column_text(0) : "<none>";
  }
};

// Each case indexes a log, changes the log or the tables, and indexes again. Only absent rows are
// looked for: after "log cut short" the shortened log is checked, and a row left over from the
// longer one would not fail the test.
TEST_F(SessionReindexTest, AReindexStoresEveryKeyOfTheLogItIsGiven) {
  struct Case {
    const char* name;
    // Changes the log after it was indexed, or the index behind its back.
    std::function<void(std::vector<session::SessionEvent>&, const std::string& id)> change;
  };
  // Returns a reference so that a case can edit the log in place. std::get throws unless the event
  // is a UserMessage, as position 0 is.
  const auto content_of = [](session::SessionEvent& event) -> std::string& {
    return std::get<E::UserMessage>(event.value).content;
  };
  // "first question" and "first answers!" both have 14 characters and leave the number of keys at
  // 4, so neither length nor count gives that edit away. In the cases that touch only the tables
  // the log is the same both times, and an index that judged by the log alone would leave the
  // damage unrepaired.
  const Case cases[] = {
      {"unchanged", [](auto&, auto&) {}},
      {"text edited to another of the same length",
       [&](auto& log, auto&) { content_of(log[0]) = "first answers!"; }},
      {"time edited",
       [](auto& log, auto&) { std::get<E::UserMessage>(log[5].value).at += std::chrono::milliseconds(1); }},
      {"blank text filled in",
       [](auto& log, auto&) { std::get<E::AssistantMessage>(log[4].value).content = "now said"; }},
      {"events added at the end",
       [](auto& log, auto&) {
         log.push_back(E::Error{kAt + std::chrono::seconds(9), "late", {}});
       }},
      {"events added at the start",
       [](auto& log, auto&) {
         log.insert(log.begin(), E::Error{kAt, "early", {}});
       }},
      {"log cut short", [](auto& log, auto&) { log.pop_back(); }},
      {"log emptied", [](auto& log, auto&) { log.clear(); }},
      {"event rows deleted by another program",
       [&](auto&, const std::string& id) {
         exec("DELETE FROM session_events WHERE session_id = '" + id + "' AND content = 'second'");
       }},
      {"an event row changed by another program",
       [&](auto&, const std::string& id) {
         exec("UPDATE session_events SET content = 'other' WHERE session_id = '" + id +
              "' AND kind = 'tool_output'");
       }},
      {"all rows deleted",
       [&](auto&, const std::string& id) { state_.session_index().delete_session_events(id); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per case keeps the rows of one case from hiding what is missing in the next.
    const std::string id = "session" + std::to_string(n++);
    std::vector<session::SessionEvent> events = log();
    state_.session_index().index_session(metadata_of(id), events);
    // An assertion, because a change made to an incomplete index would say nothing about the
    // second indexing.
    ASSERT_EQ(missing_keys(id, events), std::vector<std::string>{});
    c.change(events, id);
    state_.session_index().index_session(metadata_of(id), events);
    EXPECT_EQ(missing_keys(id, events), std::vector<std::string>{});
    // The load after that recognises every key again.
    state_.session_index().index_session(metadata_of(id), events);
    EXPECT_EQ(missing_keys(id, events), std::vector<std::string>{});
  }
}

TEST_F(SessionReindexTest, AppendsCarryTheIndexedLogOnAsAWholeIndexWouldWriteIt) {
  const std::vector<session::SessionEvent> events = log();
  // Indexing an empty log first gives the session a known starting point that the appends can
  // carry on. The "unknown" session below skips this step and therefore gets no indexed log.
  state_.session_index().index_session(metadata_of("appended"), {});
  state_.session_index().index_appended_events(metadata_of("appended"), {events[0]});
  // One append may mix events that are stored with one that is not: events[2] is the
  // SessionClosed.
  state_.session_index().index_appended_events(metadata_of("appended"), {events[1], events[2], events[3]});
  state_.session_index().index_appended_events(metadata_of("appended"), {events[4]});  // nothing stored
  state_.session_index().index_appended_events(metadata_of("appended"), {events[5]});
  state_.session_index().index_session(metadata_of("whole"), events);
  // Four appends and one whole indexing end in the same count and digest, so the digest depends
  // neither on how the log was split nor on the session's id.
  EXPECT_EQ(indexed_log("appended"), indexed_log("whole"));
  EXPECT_EQ(indexed_log("appended").substr(0, 2), "4|");
  EXPECT_EQ(missing_keys("appended", events), std::vector<std::string>{});

  // Appends to a session whose indexed log is not known start none.
  state_.session_index().index_appended_events(metadata_of("unknown"), {events[0]});
  EXPECT_EQ(indexed_log("unknown"), "<none>");
  // The event itself is stored all the same; only the record of the log is left out.
  EXPECT_EQ(missing_keys("unknown", {events[0]}), std::vector<std::string>{});
}

TEST_F(SessionReindexTest, ACompactedSessionIsIndexedAsIfIndexedAnewFromItsKeptLog) {
  // The rows of a session: its keys with their full-text text, in order.
  const auto rows_of = [&](const std::string& id) {
    std::vector<std::string> rows;
    auto conn = state_.connect();
    auto select = conn.prepare(
        "SELECT e.at || '|' || e.kind || '|' || e.content || '|' || coalesce(f.content, '<no fts>')\n"
        "FROM session_events e LEFT JOIN session_events_fts f ON f.rowid = e.id\n"
        "WHERE e.session_id = ?1 ORDER BY e.at, e.kind, e.content");
    select.bind(1, id);
    while (select.step()) rows.push_back(select.column_text(0));
    return rows;
  };
  // Gives -1 when there is no such row. It looks up by text alone, so it suits texts that occur
  // once in a session.
  const auto row_id = [&](const std::string& id, std::string_view content) {
    auto conn = state_.connect();
    auto select = conn.prepare("SELECT id FROM session_events WHERE session_id = ?1 AND content = ?2");
    select.bind(1, id);
    select.bind(2, content);
    return select.step() ? select.column_int64(0) : -1;
  };
  // Shares its time and kind with position 5 of the log and differs only in its text, so a
  // compaction that compared just time and kind would keep it by mistake.
  const E::UserMessage same_time_and_kind{kAt + std::chrono::seconds(4), "fourth, said again", {}};
  struct Case {
    const char* name;
    // Positions count in the log after extra was appended, so the added event is at 6. A position
    // may be repeated.
    std::vector<std::size_t> kept;  // positions in the log
    // Changes the index behind the store's back before the compaction.
    std::function<void(const std::string& id)> damage;
    std::vector<session::SessionEvent> extra;  // appended to the log before it is indexed
  };
  const Case cases[] = {
      {"most dropped", {0, 5}, {}, {}},
      {"nothing dropped", {0, 1, 2, 3, 4, 5}, {}, {}},
      {"everything dropped", {}, {}, {}},
      {"a kept event's row lost",
       {0, 3, 5},
       [&](const std::string& id) {
         const std::string where = "WHERE session_id = '" + id + "' AND kind = 'tool_output'";
         // The full-text rows go first because they are found through the ids of the event rows.
         // In the other order the subquery would be empty and the full-text rows would stay
         // behind.
         exec("DELETE FROM session_events_fts WHERE rowid IN (SELECT id FROM session_events " + where + ")");
         exec("DELETE FROM session_events " + where);
       },
       {}},
      {"a row of no event of the log",
       {0, 5},
       [&](const std::string& id) {
         // Puts in a row that the log knows nothing about. The compaction has to drop it too, as
         // the reference session never had it.
         state_.session_index().index_session_event(metadata_of(id), E::Error{kAt, "from elsewhere", {}});
       },
       {}},
      {"a dropped event equal to a kept one in time and kind", {0, 5}, {}, {same_time_and_kind}},
      {"a kept event twice", {0, 0, 5, 5}, {}, {}},
  };
  // Also feeds the last check. After seven cases "second" is held by the seven "-other" sessions,
  // and by the compacted and the reference session of "nothing dropped", the one case that keeps
  // position 1: 7 + 2 = 9 hits.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "compacted" + std::to_string(n);
    const std::string reference = "reference" + std::to_string(n);
    ++n;
    std::vector<session::SessionEvent> events = log();
    for (const auto& event : c.extra) events.push_back(event);
    state_.session_index().index_session(metadata_of(id), events);
    // Another session holding the same events keeps all of them.
    state_.session_index().index_session(metadata_of(id + "-other"), events);
    // Read before the damage and the compaction, to tell afterwards whether the row was kept or
    // deleted and stored again under a new id.
    const std::int64_t first_row = row_id(id, "first question");
    if (c.damage) c.damage(id);
    std::vector<session::SessionEvent> kept;
    for (const std::size_t i : c.kept) kept.push_back(events[i]);

    state_.session_index().index_compacted_session(metadata_of(id), kept);
    // The reference session is indexed from the kept events alone, so its rows and its digest are
    // what the compacted session must arrive at.
    state_.session_index().index_session(metadata_of(reference), kept);

    const std::vector<std::string> expected = rows_of(reference);
    EXPECT_EQ(rows_of(id), expected);
    EXPECT_EQ(indexed_log(id), indexed_log(reference));
    EXPECT_EQ(missing_keys(id + "-other", events), std::vector<std::string>{});
    // The rows of kept events stay as they were.
    if (!kept.empty() && c.kept[0] == 0) {
      EXPECT_EQ(row_id(id, "first question"), first_row);
    }
    // Every full-text row left without its event row is listed for the
    // purge, and only those.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM session_events_fts WHERE rowid NOT IN (SELECT id FROM session_events)"),
        count("SELECT COUNT(*) FROM session_events_fts_stale"));
    // The equal totals above could still hide a wrong entry next to a forgotten one. This rules
    // out entries whose event row is still there or whose full-text row is already gone.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM session_events_fts_stale WHERE id IN (SELECT id FROM session_events) "
              "OR id NOT IN (SELECT rowid FROM session_events_fts)"),
        0);
    // A return below the batch size means the list has run out: four stale rows would go as 2, 2,
    // 0. The small batch makes the purge take several calls.
    while (state_.session_index().purge_stale_rows(2) == 2) {
    }
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM session_events_fts WHERE rowid NOT IN (SELECT id FROM session_events)"),
        0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_events_fts_stale"), 0);
    // The load after the compaction finds the kept log indexed.
    state_.session_index().index_session(metadata_of(id), kept);
    EXPECT_EQ(rows_of(id), expected);
  }
  // Searches see only what was kept.
  EXPECT_EQ(state_.session_index().search_sessions("second", 50).size(), n + 2u);
}

TEST_F(SessionReindexTest, SearchNeverFindsACompactedAwayEventBeforeOrAfterThePurge) {
  // Each event has a word of its own; the same words in another session
  // stay findable there.
  std::vector<session::SessionEvent> events;
  // A database an earlier build wrote has no list of stale rows yet.
  exec("DROP TABLE session_events_fts_stale");
  // Creates the list table again, so the compaction below works on a migrated database.
  state_.migrate();
  // Two digits each, so that no word is the prefix of another.
  const auto word = [](const char* stem, int i) { return stem + std::to_string(10 + i); };
  // Gives 80 events in which even positions are questions and odd ones outputs, so number i has
  // its question at 2i and its output at 2i + 1.
  for (int i = 0; i < 40; ++i) {
    const auto at = kAt + std::chrono::seconds(i);
    events.push_back(E::UserMessage{at, "question " + word("wordq", i), {}});
    events.push_back(E::ToolOutputChunk{at, "c", "bash", "stdout", "output " + word("wordo", i), {}});
  }
  std::vector<session::SessionEvent> kept;
  // Steps of 8 land on questions only: positions 0, 8, ..., 72, which are the numbers 0, 4, ...,
  // 36. That makes 10 kept and 70 dropped events, and is why the check below tests i % 4.
  for (std::size_t i = 0; i < events.size(); i += 8) kept.push_back(events[i]);
  state_.session_index().index_session(metadata_of("long"), events);
  // Takes the output of number 0 and the question of number 1, both dropped from "long", so hits
  // there show that the compaction touched only its own session.
  state_.session_index().index_session(metadata_of("witness"), {events[1], events[2]});
  state_.session_index().index_compacted_session(metadata_of("long"), kept);

  const auto sessions_found = [&](const std::string& query) {
    std::vector<std::string> found;
    for (const auto& hit : state_.session_index().search_sessions(query, 50)) {
      found.push_back(hit.session_id + "|" + hit.content);
    }
    return found;
  };
  // Runs three times, with the stale full-text rows all present, partly purged and gone. The
  // answers must not differ, so a search may not count or return a stale row while it waits for
  // the purge.
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int i = 0; i < 40; ++i) {
      const bool kept_user = i % 4 == 0;
      const std::string q = word("wordq", i);
      std::vector<std::string> expected;
      if (kept_user) expected.push_back("long|question " + q);
      if (i == 1) expected.push_back("witness|question " + q);
      EXPECT_EQ(sessions_found(q), expected) << q;
      const std::string o = word("wordo", i);
      EXPECT_EQ(sessions_found(o), i == 0 ? std::vector<std::string>{"witness|bash stdout output " + o}
                                          : std::vector<std::string>{})
          << o;
    }
    // A query every row matches counts only the live rows.
    EXPECT_EQ(sessions_found("question").size(), 11u);
    // The one output left is the witness's. The 11 questions above are the 10 kept ones and the
    // witness's one.
    EXPECT_EQ(sessions_found("output").size(), 1u);
  };
  check("rows listed as stale");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events_fts_stale"), 70);
  EXPECT_EQ(state_.session_index().purge_stale_rows(50), 50u);
  check("purged in part");
  // Of the 70 rows 50 are gone, so a second batch of 50 finds only 20, and the third finds none.
  EXPECT_EQ(state_.session_index().purge_stale_rows(50), 20u);
  EXPECT_EQ(state_.session_index().purge_stale_rows(50), 0u);
  check("purged");
  // What remains of the 82 full-text rows after 70 were purged: 10 kept ones and the witness's 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events_fts"), 12);
}

TEST_F(SessionReindexTest, ALongCompactionLeavesTheTablesAsDeletingRowByRowWould) {
  // Two sessions whose rows interleave, so that they share owner chunks;
  // the same work on a second database whose rows go by a plain delete,
  // with the triggers running for each row.
  const LocalState plain = LocalState::open(dir_.path() / "plain" / "state.sqlite");
  std::vector<session::SessionEvent> events;
  for (int i = 0; i < 300; ++i) {
    events.push_back(E::UserMessage{kAt + std::chrono::seconds(i), "message " + std::to_string(i), {}});
  }
  std::vector<session::SessionEvent> kept;
  // Keeps the numbers 0, 7, ..., 294, which are 43 of the 300 and the count expected further down.
  for (std::size_t i = 0; i < events.size(); i += 7) kept.push_back(events[i]);
  // The cast gives both pointers one type; a braced list of LocalState* and const LocalState*
  // would not compile in a range-for.
  for (const LocalState* state : {static_cast<const LocalState*>(&state_), &plain}) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      state->session_index().index_session_event(metadata_of("long"), events[i]);
      // Stored right after the same event of "long", so the row ids of the two sessions alternate.
      // Both databases get the same order of inserts, without which the comparison by id below
      // would fail.
      if (i % 3 == 0) state->session_index().index_session_event(metadata_of("other"), events[i]);
    }
    state->session_index().index_session(metadata_of("other"), {});
  }
  state_.session_index().index_compacted_session(metadata_of("long"), kept);
  {
    auto conn = plain.connect();
    std::string kept_list;
    for (const auto& event : kept) {
      // The texts hold only letters, digits and spaces, so they can be quoted without escaping.
      // Each one is unique, which makes the text enough to pick the rows to keep.
      kept_list += (kept_list.empty() ? "'" : ", '") + std::get<E::UserMessage>(event.value).content + "'";
    }
    conn.execute_batch("DELETE FROM session_events WHERE session_id = 'long' AND content NOT IN (" +
                       kept_list + ")");
  }
  // Reads the first column only, so each query joins what it compares into one string.
  const auto dump = [](const LocalState& state, std::string_view sql) {
    std::vector<std::string> rows;
    auto conn = state.connect();
    auto select = conn.prepare(sql);
    while (select.step()) rows.push_back(select.column_text(0));
    return rows;
  };
  // Comparing the triggers' SQL shows that they are all still there and unchanged after the
  // compaction. The indexed log of "long" is left out because the compaction writes a new one and
  // a plain delete does not.
  for (const char* sql : {"SELECT chunk || ':' || owners FROM session_event_owners ORDER BY chunk",
                          "SELECT name || ':' || sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name",
                          "SELECT id || ':' || session_id FROM session_events ORDER BY id",
                          "SELECT session_id FROM session_indexed_logs WHERE session_id <> 'long'"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(dump(state_, sql), dump(plain, sql));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events WHERE session_id = 'long'"), 43);
  // The triggers work on after it.
  for (const LocalState* state : {static_cast<const LocalState*>(&state_), &plain})
    state->session_index().delete_session_events("other");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_indexed_logs WHERE session_id = 'other'"), 0);
  // Compared once more after the delete: the owner chunks shared by both sessions must come out
  // alike in the compacted database and in the plain one.
  const char* owners = "SELECT chunk || ':' || owners FROM session_event_owners ORDER BY chunk";
  EXPECT_EQ(dump(state_, owners), dump(plain, owners));
}

TEST_F(SessionReindexTest, ADatabaseReplacedAtThePathIsWrittenThere) {
  const auto path = dir_.path() / "data" / "state.sqlite";
  // Makes state_ write to the first file before it is replaced, so anything it keeps from that use
  // would now point at the old database.
  state_.session_index().index_session(metadata_of("before"), log());
  // The -wal and -shm files belong to the old database and must not lie beside the new one.
  // Removing a file that does not exist is no error here.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  const LocalState fresh = LocalState::open(path);
  // Goes through the old handle on purpose. On POSIX systems a deleted file can still be written
  // through an open descriptor, so these rows could vanish without an error.
  state_.session_index().index_session(metadata_of("after"), log());
  auto conn = fresh.connect();
  // An aggregate gives one row even for an empty table, then with a null value, hence the optional
  // read below. "after" alone means that the write reached the new file.
  auto sessions = conn.prepare("SELECT group_concat(id) FROM sessions");
  ASSERT_TRUE(sessions.step());
  EXPECT_EQ(sessions.column_optional_text(0), "after");
}

}  // namespace
}  // namespace kelvane::state
