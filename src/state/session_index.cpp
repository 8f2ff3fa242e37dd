// The full-text session index: the tables sessions, session_events and the
// FTS5 table session_events_fts, whose rowid is the session_events id.

#include "log/log.hpp"
#include "state/local_state.hpp"
#include "state/state_detail.hpp"
#include "text/unicode.hpp"

namespace kelvane::state {

namespace {

constexpr std::uint64_t kSearchCap = 50;

/// The FTS5 match expression for `query`: every white-space separated word
/// becomes a quoted string (inner quotes doubled) with the prefix mark, so
/// that operators, column filters and punctuation in the query are plain
/// text to the full-text engine; the words are all required.
std::string match_expression(std::string_view query) {
  std::string out;
  std::size_t pos = 0;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      if (c == '"') out += '"';
      out += c;
    }
    out += "\"*";
    word.clear();
  };
  while (pos < query.size()) {
    const std::size_t start = pos;
    const char32_t c = text::decode_one(query, pos);
    // FTS5 reads the expression as a C string, so a NUL would end it inside
    // a quoted word; the tokenizer splits words there anyway.
    if (text::is_unicode_whitespace(c) || c == U'\0') {
      flush();
    } else {
      word.append(query.substr(start, pos - start));
    }
  }
  flush();
  return out;
}

}  // namespace

std::string fts_match_expression(std::string_view query) { return match_expression(text::trim(query)); }

void LocalState::index_session_info(const SessionIndexInfo& session) const {
  auto conn = connect();
  auto stmt = conn.prepare(
      "INSERT INTO sessions (id, created_at, updated_at, cwd, model, title, event_count)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "created_at = excluded.created_at,\n"
      "updated_at = excluded.updated_at,\n"
      "cwd = excluded.cwd,\n"
      "model = excluded.model,\n"
      "title = excluded.title,\n"
      "event_count = excluded.event_count");
  stmt.bind(1, session.id);
  stmt.bind(2, format_datetime(session.created_at));
  stmt.bind(3, format_datetime(session.updated_at));
  stmt.bind(4, display_text(session.cwd));
  stmt.bind(5, session.model);
  stmt.bind(6, session.title);
  stmt.bind(7, static_cast<std::int64_t>(session.event_count));
  stmt.run();
}

void LocalState::index_event(const SessionIndexInfo& session, const IndexedEvent& event) const {
  if (text::trim(event.content).empty()) return;
  auto conn = connect();
  // Both rows or neither: a full-text row that failed after its event row
  // was stored would otherwise stay missing, since a repeat inserts nothing.
  sqlite::Transaction tx(conn, sqlite::TransactionKind::Immediate);
  {
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO session_events (session_id, at, kind, content, raw_json)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, session.id);
    insert.bind(2, format_datetime(event.at));
    insert.bind(3, event.kind);
    insert.bind(4, event.content);
    insert.bind(5, event.raw_json);
    insert.run();
  }
  if (conn.changes() == 0) return;
  const std::int64_t rowid = conn.last_insert_rowid();
  {
    auto fts = conn.prepare(
        "INSERT INTO session_events_fts (rowid, session_id, title, cwd, kind, content)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    fts.bind(1, rowid);
    fts.bind(2, session.id);
    fts.bind(3, session.title);
    fts.bind(4, display_text(session.cwd));
    fts.bind(5, event.kind);
    fts.bind(6, event.content);
    fts.run();
  }
  tx.commit();
}

void LocalState::delete_session_events(std::string_view session_id) const {
  auto conn = connect();
  std::vector<std::int64_t> ids;
  {
    auto select = conn.prepare("SELECT id FROM session_events WHERE session_id = ?1");
    select.bind(1, session_id);
    while (select.step()) {
      if (select.column_type(0) == sqlite::ColumnType::Integer) ids.push_back(select.column_int64(0));
    }
  }
  // session_id is not indexed in the full-text table, so its rows go one by
  // one by rowid.
  auto remove_fts = conn.prepare("DELETE FROM session_events_fts WHERE rowid = ?1");
  for (const auto id : ids) {
    remove_fts.bind(1, id);
    remove_fts.run();
    remove_fts.reset();
  }
  auto remove = conn.prepare("DELETE FROM session_events WHERE session_id = ?1");
  remove.bind(1, session_id);
  remove.run();
  KLOG_EVENT(log::Level::Debug, "kelvane::state", "cleaned up FTS index", {"session_id", session_id},
             {"deleted_event_rows", ids.size()});
}

std::vector<SessionSearchResult> LocalState::search_sessions(std::string_view query,
                                                             std::uint64_t limit) const {
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return {};
  const std::string expression = match_expression(trimmed);
  auto conn = connect();
  // Hits rank by how many hits their session has, then latest first. The
  // plain form of that (every hit joined with all its stored columns,
  // counted per session by a window function, then sorted whole) reads and
  // carries the text of every hit although only the best 50 are kept. Here
  // only the event row of each hit is read, for its session and time; the
  // hits are counted per session and ranked on those alone, and the stored
  // columns are fetched for the kept hits only. Hits equal in count and time
  // keep the order the window function leaves them in: by session, then by
  // row. A full-text row without its event row is no hit, as in the join.
  auto stmt = conn.prepare(
      "WITH hits AS MATERIALIZED (\n"
      "  SELECT f.rowid AS id, e.session_id AS session_id, e.at AS at\n"
      "  FROM session_events_fts f\n"
      "  JOIN session_events e ON e.id = f.rowid\n"
      "  WHERE session_events_fts MATCH ?1\n"
      "), counts AS (\n"
      "  SELECT session_id, COUNT(*) AS match_count FROM hits GROUP BY session_id\n"
      "), top AS (\n"
      "  SELECT h.id, h.session_id, c.match_count, h.at\n"
      "  FROM hits h\n"
      "  CROSS JOIN counts c ON c.session_id = h.session_id\n"
      "  ORDER BY c.match_count DESC, h.at DESC, h.session_id, h.id\n"
      "  LIMIT ?2\n"
      ")\n"
      "SELECT f.session_id, f.title, f.cwd, f.kind, f.content, top.at\n"
      "FROM top\n"
      "JOIN session_events_fts f ON f.rowid = top.id\n"
      "ORDER BY top.match_count DESC, top.at DESC, top.session_id, top.id");
  stmt.bind(1, expression);
  stmt.bind(2, static_cast<std::int64_t>(std::min(limit, kSearchCap)));
  std::vector<SessionSearchResult> results;
  while (stmt.step()) {
    SessionSearchResult r;
    r.session_id = stmt.column_text(0);
    r.title = stmt.column_optional_text(1);
    r.cwd = stmt.column_text(2);
    r.kind = stmt.column_text(3);
    r.content = stmt.column_text(4);
    r.at = parse_datetime(stmt.column_text(5));
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace kelvane::state
