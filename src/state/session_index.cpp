// The full-text session index: the tables sessions, session_events and the
// FTS5 table session_events_fts, whose rowid is the session_events id.

#include "state/session_index.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "log/log.hpp"
#include "state/state_detail.hpp"
#include "text/unicode.hpp"

namespace kelvane::state {

namespace {

constexpr std::uint64_t kSearchCap = 50;

// The owner chunks: for each block of 256 consecutive event row ids, a text
// of 256 characters, the one at position id & 255 naming the session of that
// event row: a blank where no event row has the id, the code point ordinal +
// 33 otherwise, or "!" for an ordinal too large for a code point. The
// writers of event rows set the slots of the rows they store, a chunk at a
// time (`write_event_owners`); triggers on session_events blank the slot of
// a row deleted or moved by any statement. One chunk row answers 256
// look-ups.
constexpr int kOwnerShift = 8;
constexpr std::int64_t kOwnerMask = (std::int64_t{1} << kOwnerShift) - 1;
constexpr std::size_t kOwnersPerChunk = std::size_t{1} << kOwnerShift;
constexpr std::uint32_t kNoOwner = 0;
constexpr std::uint32_t kOwnerNotEncoded = 0xFFFFFFFF;

std::int64_t owner_chunk(std::int64_t id) { return id >> kOwnerShift; }
std::size_t owner_slot(std::int64_t id) { return static_cast<std::size_t>(id & kOwnerMask); }

/// The owners of one chunk's slots. Surrogate code points are read like any
/// other, since SQLite writes them for ordinals in that range.
std::array<std::uint32_t, kOwnersPerChunk> decode_owners(std::string_view text) {
  std::array<std::uint32_t, kOwnersPerChunk> owners{};
  std::size_t pos = 0;
  for (std::size_t slot = 0; slot < kOwnersPerChunk && pos < text.size(); ++slot) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    std::uint32_t cp = lead;
    if (lead >= 0xF0) {
      length = 4;
      cp = lead & 0x07u;
    } else if (lead >= 0xE0) {
      length = 3;
      cp = lead & 0x0Fu;
    } else if (lead >= 0xC0) {
      length = 2;
      cp = lead & 0x1Fu;
    }
    if (pos + length > text.size()) break;
    for (std::size_t k = 1; k < length; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3Fu);
    pos += length;
    if (cp == '!') {
      owners[slot] = kOwnerNotEncoded;
    } else if (cp > '!') {
      owners[slot] = cp - '!';
    }
  }
  return owners;
}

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

namespace {

// The full-text table. Indexes of word prefixes would answer queries of
// one to three characters from one list of rows, but storing a row then
// costs half as much again, which a long session pays on its first
// indexing; a table made with them earlier is kept as it is (it finds the
// same rows).
constexpr std::string_view kCreateFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS session_events_fts USING fts5(session_id UNINDEXED, title "
    "UNINDEXED, cwd UNINDEXED, kind UNINDEXED, content)";

constexpr std::string_view kCreateOwners = R"sql(
CREATE TABLE session_event_sessions (
  ordinal INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL UNIQUE
);
CREATE TABLE session_event_owners (
  chunk INTEGER PRIMARY KEY,
  owners TEXT NOT NULL
);
CREATE TRIGGER session_events_owner_delete AFTER DELETE ON session_events BEGIN
  UPDATE session_event_owners
  SET owners = substr(owners, 1, old.id & 255) || ' ' || substr(owners, (old.id & 255) + 2)
  WHERE chunk = old.id >> 8;
END;
CREATE TRIGGER session_events_owner_update AFTER UPDATE OF id, session_id ON session_events BEGIN
  UPDATE session_event_owners
  SET owners = substr(owners, 1, old.id & 255) || ' ' || substr(owners, (old.id & 255) + 2)
  WHERE chunk = old.id >> 8;
  INSERT OR IGNORE INTO session_event_sessions (session_id) VALUES (new.session_id);
  INSERT OR IGNORE INTO session_event_owners (chunk, owners) VALUES (new.id >> 8, printf('%256s', ''));
  UPDATE session_event_owners
  SET owners = substr(owners, 1, new.id & 255)
    || (SELECT CASE WHEN ordinal + 33 <= 1114111 THEN char(ordinal + 33) ELSE '!' END
        FROM session_event_sessions WHERE session_id = new.session_id)
    || substr(owners, (new.id & 255) + 2)
  WHERE chunk = new.id >> 8;
END;
)sql";

// The indexed logs: per session, how many keys (at, kind, content) of its
// log, counted from the start, are known to be stored, and the digest of
// that sequence of keys (session_event_index.cpp). A row is a promise that
// every one of those keys has its event row; since rows only ever go away
// by a delete or an update of session_events, the triggers drop the
// session's promise then, whoever runs the statement. The size and
// modification time of the log file those keys were read from, when known,
// tell the search's indexing pass that a log it finds unchanged need not be
// read again.
constexpr std::string_view kCreateIndexedLogs = R"sql(
CREATE TABLE session_indexed_logs (
  session_id TEXT PRIMARY KEY,
  indexed_keys INTEGER NOT NULL,
  digest BLOB NOT NULL,
  log_size INTEGER,
  log_modified INTEGER
);
CREATE TRIGGER session_events_indexed_log_delete AFTER DELETE ON session_events BEGIN
  DELETE FROM session_indexed_logs WHERE session_id = old.session_id;
END;
CREATE TRIGGER session_events_indexed_log_update AFTER UPDATE OF session_id, at, kind, content
ON session_events BEGIN
  DELETE FROM session_indexed_logs WHERE session_id = old.session_id;
END;
)sql";

// The stale full-text rows: the rowids of full-text rows whose event row is
// gone and which are still to be deleted. Deleting a full-text row makes
// FTS5 read and tokenize its text again, which a compaction dropping
// thousands of rows cannot afford while the user waits; the search already
// counts a full-text row only through its event row, so a row listed here
// is never a hit, and event row ids are never reused (AUTOINCREMENT), so a
// listed rowid never comes back as a live row. `purge_stale_rows` deletes
// them later, a bounded slice at a time.
constexpr std::string_view kCreateStale = R"sql(
CREATE TABLE session_events_fts_stale (
  id INTEGER PRIMARY KEY
);
)sql";

// The trigger that once kept the owner chunks on every insert, one row at
// a time; the writers now set a chunk's slots together.
constexpr std::string_view kOwnerInsertTrigger = "session_events_owner_insert";

// The columns added to an indexed logs table made without them.
constexpr std::string_view kAddLogStampColumns =
    "ALTER TABLE session_indexed_logs ADD COLUMN log_size INTEGER;\n"
    "ALTER TABLE session_indexed_logs ADD COLUMN log_modified INTEGER";

struct SearchLayout {
  bool fts = false;
  bool owners = false;
  bool owner_insert_trigger = false;
  bool indexed_logs = false;
  bool log_stamps = false;
  bool stale = false;
  bool current() const {
    return fts && owners && !owner_insert_trigger && indexed_logs && log_stamps && stale;
  }
};

SearchLayout read_layout(sqlite::Connection& conn) {
  SearchLayout layout;
  auto stmt = conn.prepare("SELECT name, sql FROM sqlite_master WHERE name IN (?1, ?2, ?3, ?4, ?5)");
  stmt.bind(1, "session_events_fts");
  stmt.bind(2, "session_event_owners");
  stmt.bind(3, "session_indexed_logs");
  stmt.bind(4, "session_events_fts_stale");
  stmt.bind(5, kOwnerInsertTrigger);
  while (stmt.step()) {
    const std::string name = stmt.column_text(0);
    if (name == "session_events_fts") {
      layout.fts = true;
    } else if (name == "session_event_owners") {
      layout.owners = true;
    } else if (name == "session_events_fts_stale") {
      layout.stale = true;
    } else if (name == kOwnerInsertTrigger) {
      layout.owner_insert_trigger = true;
    } else {
      layout.indexed_logs = true;
      layout.log_stamps = stmt.column_optional_text(1).value_or("").find("log_modified") != std::string::npos;
    }
  }
  return layout;
}

/// Appends the character that names session `ordinal` in an owner chunk.
void append_owner(std::string& out, std::int64_t ordinal) {
  if (ordinal > 0 && ordinal + 33 <= 0x10FFFF) {
    text::append_utf8(out, static_cast<char32_t>(ordinal + 33));
  } else {
    out += '!';
  }
}

/// Fills the owner chunks from the stored event rows, in one pass in id
/// order.
void fill_owners(sqlite::Connection& conn) {
  conn.execute_batch(
      "INSERT OR IGNORE INTO session_event_sessions (session_id)\n"
      "SELECT session_id FROM session_events GROUP BY session_id ORDER BY MIN(id)");
  auto rows = conn.prepare(
      "SELECT e.id, s.ordinal FROM session_events e\n"
      "JOIN session_event_sessions s ON s.session_id = e.session_id ORDER BY e.id");
  auto write = conn.prepare("INSERT INTO session_event_owners (chunk, owners) VALUES (?1, ?2)");
  std::array<std::uint32_t, kOwnersPerChunk> slots{};
  std::int64_t chunk = 0;
  bool any = false;
  auto flush = [&] {
    if (!any) return;
    std::string owners;
    for (const auto o : slots) {
      if (o == kNoOwner) {
        owners += ' ';
      } else {
        append_owner(owners, o);
      }
    }
    write.reset();
    write.bind(1, chunk);
    write.bind(2, owners);
    write.run();
    slots.fill(kNoOwner);
    any = false;
  };
  while (rows.step()) {
    const std::int64_t id = rows.column_int64(0);
    if (any && owner_chunk(id) != chunk) flush();
    chunk = owner_chunk(id);
    any = true;
    slots[owner_slot(id)] = static_cast<std::uint32_t>(rows.column_int64(1));
  }
  flush();
}

}  // namespace

void migrate_session_search(sqlite::Connection& conn) {
  if (read_layout(conn).current()) return;
  // One writer at a time: a second process migrating at once waits here and
  // then finds the work done.
  sqlite::Transaction tx(conn, sqlite::TransactionKind::Immediate);
  const SearchLayout layout = read_layout(conn);
  if (layout.current()) return;
  if (!layout.fts) conn.execute_batch(kCreateFts);
  if (!layout.owners) {
    conn.execute_batch(kCreateOwners);
    fill_owners(conn);
  }
  if (layout.owner_insert_trigger) conn.execute_batch("DROP TRIGGER " + std::string(kOwnerInsertTrigger));
  // Starts empty: each session's first load then checks its events one by
  // one, as before.
  if (!layout.indexed_logs) {
    conn.execute_batch(kCreateIndexedLogs);
  } else if (!layout.log_stamps) {
    conn.execute_batch(kAddLogStampColumns);
  }
  if (!layout.stale) conn.execute_batch(kCreateStale);
  tx.commit();
}

namespace {

// Below this many rows the per-row triggers do the upkeep.
constexpr std::size_t kBulkDeleteRows = 64;
// A long delete goes in slices of this many rows, each inside one of its
// short transactions.
constexpr std::size_t kDeleteRowsSlice = 1024;

// The triggers that keep the owner chunks and the indexed logs when an event
// row is deleted; a long delete suspends them and does their work in bulk.
constexpr std::array<std::string_view, 2> kDeleteTriggers = {"session_events_owner_delete",
                                                             "session_events_indexed_log_delete"};

void delete_event_rows_one_by_one(PooledConnection& conn, const std::vector<std::int64_t>& ids) {
  for (const std::int64_t id : ids) {
    auto& remove = conn.statement("DELETE FROM session_events WHERE id = ?1");
    remove.bind(1, id);
    remove.run();
    remove.reset();
  }
}

// The characters of an owner chunk as SQLite's substr counts them: a byte
// from 0xC0 up with the continuation bytes after it, or any other single
// byte.
std::vector<std::string_view> owner_characters(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(kOwnersPerChunk);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (static_cast<unsigned char>(text[pos++]) >= 0xC0) {
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    out.push_back(text.substr(start, pos - start));
  }
  return out;
}

// The chunk text with `owner` written into the slots of `slots`, as
// substr(owners, 1, slot) || owner || substr(owners, slot + 2) writes it for
// each in turn.
std::string set_owner_slots(std::string_view text, const std::vector<std::size_t>& slots,
                            std::string_view owner) {
  std::vector<std::string_view> chars = owner_characters(text);
  for (const std::size_t slot : slots) {
    if (slot < chars.size()) {
      chars[slot] = owner;
    } else {
      // On a shorter text that appends the character.
      chars.push_back(owner);
    }
  }
  std::string out;
  out.reserve(text.size());
  for (const std::string_view c : chars) out += c;
  return out;
}

}  // namespace

void delete_session_event_rows(PooledConnection& conn, const std::string& session_id,
                               const std::vector<std::int64_t>& ids, BatchedWrite& batches) {
  for (std::size_t first = 0; first < ids.size(); first += kDeleteRowsSlice) {
    const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end =
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kDeleteRowsSlice));
    delete_session_event_rows(conn, session_id, std::vector<std::int64_t>(begin, end));
    batches.step();
  }
}

std::int64_t session_owner_ordinal(PooledConnection& conn, const std::string& session_id) {
  auto& add = conn.statement("INSERT OR IGNORE INTO session_event_sessions (session_id) VALUES (?1)");
  add.bind(1, session_id);
  add.run();
  add.reset();
  auto& read = conn.statement("SELECT ordinal FROM session_event_sessions WHERE session_id = ?1");
  read.bind(1, session_id);
  if (!read.step()) throw Error("session ordinal not stored");
  const std::int64_t ordinal = read.column_int64(0);
  read.reset();
  return ordinal;
}

void write_event_owners(PooledConnection& conn, std::int64_t ordinal, const std::vector<std::int64_t>& ids) {
  std::string owner;
  append_owner(owner, ordinal);
  static const std::string kEmptyChunk(kOwnersPerChunk, ' ');
  for (std::size_t i = 0; i < ids.size();) {
    const std::int64_t chunk = owner_chunk(ids[i]);
    std::vector<std::size_t> slots;
    for (; i < ids.size() && owner_chunk(ids[i]) == chunk; ++i) slots.push_back(owner_slot(ids[i]));
    auto& read = conn.statement("SELECT owners FROM session_event_owners WHERE chunk = ?1");
    read.bind(1, chunk);
    std::optional<std::string> owners;
    if (read.step()) owners = read.column_optional_text(0);
    read.reset();
    auto& write = conn.statement(
        "INSERT INTO session_event_owners (chunk, owners) VALUES (?1, ?2)\n"
        "ON CONFLICT(chunk) DO UPDATE SET owners = excluded.owners");
    write.bind(1, chunk);
    write.bind(2, set_owner_slots(owners.value_or(kEmptyChunk), slots, owner));
    write.run();
    write.reset();
  }
}

void delete_session_event_rows(PooledConnection& conn, const std::string& session_id,
                               const std::vector<std::int64_t>& ids) {
  if (ids.size() < kBulkDeleteRows) {
    delete_event_rows_one_by_one(conn, ids);
    return;
  }
  std::vector<std::string> trigger_sql;
  for (const std::string_view name : kDeleteTriggers) {
    auto& select = conn.statement("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    select.bind(1, name);
    const bool found = select.step() && select.column_type(0) == sqlite::ColumnType::Text;
    if (found) trigger_sql.push_back(select.column_text(0));
    select.reset();
    if (!found) {
      delete_event_rows_one_by_one(conn, ids);
      return;
    }
  }
  // Inside the caller's transaction: whoever reads sees the triggers
  // throughout, and a failure restores them with everything else.
  for (const std::string_view name : kDeleteTriggers) {
    conn.connection().execute_batch("DROP TRIGGER " + std::string(name));
  }
  std::vector<std::int64_t> deleted;
  deleted.reserve(ids.size());
  for (const std::int64_t id : ids) {
    auto& remove = conn.statement("DELETE FROM session_events WHERE id = ?1");
    remove.bind(1, id);
    remove.run();
    remove.reset();
    if (conn.connection().changes() > 0) deleted.push_back(id);
  }
  for (std::size_t i = 0; i < deleted.size();) {
    const std::int64_t chunk = owner_chunk(deleted[i]);
    std::vector<std::size_t> slots;
    for (; i < deleted.size() && owner_chunk(deleted[i]) == chunk; ++i)
      slots.push_back(owner_slot(deleted[i]));
    auto& read = conn.statement("SELECT owners FROM session_event_owners WHERE chunk = ?1");
    read.bind(1, chunk);
    std::optional<std::string> owners;
    if (read.step()) owners = read.column_optional_text(0);
    read.reset();
    // The trigger's UPDATE leaves a missing chunk (or a NULL text) as it is.
    if (!owners) continue;
    auto& write = conn.statement("UPDATE session_event_owners SET owners = ?2 WHERE chunk = ?1");
    write.bind(1, chunk);
    write.bind(2, set_owner_slots(*owners, slots, " "));
    write.run();
    write.reset();
  }
  if (!deleted.empty()) {
    auto& forget = conn.statement("DELETE FROM session_indexed_logs WHERE session_id = ?1");
    forget.bind(1, session_id);
    forget.run();
    forget.reset();
  }
  for (const std::string& sql : trigger_sql) conn.connection().execute_batch(sql);
}

std::string fts_match_expression(std::string_view query) { return match_expression(text::trim(query)); }

namespace {

constexpr std::string_view kUpsertSession =
    "INSERT INTO sessions (id, created_at, updated_at, cwd, model, title, event_count)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "created_at = excluded.created_at,\n"
    "updated_at = excluded.updated_at,\n"
    "cwd = excluded.cwd,\n"
    "model = excluded.model,\n"
    "title = excluded.title,\n"
    "event_count = excluded.event_count\n"
    // A listing re-indexes every session it reads; rows that did not change
    // are left alone so that such a pass writes no pages.
    "WHERE sessions.created_at IS NOT excluded.created_at\n"
    "OR sessions.updated_at IS NOT excluded.updated_at\n"
    "OR sessions.cwd IS NOT excluded.cwd\n"
    "OR sessions.model IS NOT excluded.model\n"
    "OR sessions.title IS NOT excluded.title\n"
    "OR sessions.event_count IS NOT excluded.event_count";

void bind_session_info(sqlite::Statement& stmt, const SessionIndexInfo& session) {
  stmt.bind(1, session.id);
  stmt.bind(2, format_datetime(session.created_at));
  stmt.bind(3, format_datetime(session.updated_at));
  stmt.bind(4, display_text(session.cwd));
  stmt.bind(5, session.model);
  stmt.bind(6, session.title);
  stmt.bind(7, static_cast<std::int64_t>(session.event_count));
}

void run_session_upsert(sqlite::Statement& stmt, const SessionIndexInfo& session) {
  bind_session_info(stmt, session);
  stmt.run();
}

}  // namespace

bool session_info_stored_on(PooledConnection& conn, const SessionIndexInfo& session) {
  auto& select = conn.statement(
      "SELECT 1 FROM sessions WHERE id = ?1 AND created_at IS ?2 AND updated_at IS ?3 AND cwd IS ?4\n"
      "AND model IS ?5 AND title IS ?6 AND event_count IS ?7");
  bind_session_info(select, session);
  const bool stored = select.step();
  select.reset();
  return stored;
}

void upsert_session_info_on(sqlite::Connection& conn, const SessionIndexInfo& session) {
  auto stmt = conn.prepare(kUpsertSession);
  run_session_upsert(stmt, session);
}

void upsert_session_info_on(PooledConnection& conn, const SessionIndexInfo& session) {
  run_session_upsert(conn.statement(kUpsertSession), session);
}

void SessionIndex::index_session_info(const SessionIndexInfo& session) const {
  const ConnectionLease conn = state_.lease_connection();
  upsert_session_info_on(*conn, session);
}

void SessionIndex::index_event(const SessionIndexInfo& session, const IndexedEvent& event) const {
  if (text::trim(event.content).empty()) return;
  const ConnectionLease conn = state_.lease_connection();
  // Both rows or neither: a full-text row that failed after its event row
  // was stored would otherwise stay missing, since a repeat inserts nothing.
  sqlite::Transaction tx(conn->connection(), sqlite::TransactionKind::Immediate);
  auto& insert = conn->statement(
      "INSERT OR IGNORE INTO session_events (session_id, at, kind, content, raw_json)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  insert.bind(1, session.id);
  insert.bind(2, format_datetime(event.at));
  insert.bind(3, event.kind);
  insert.bind(4, event.content);
  insert.bind(5, event.raw_json);
  insert.run();
  if (conn->connection().changes() == 0) return;
  const std::int64_t rowid = conn->connection().last_insert_rowid();
  auto& fts = conn->statement(
      "INSERT INTO session_events_fts (rowid, session_id, title, cwd, kind, content)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  fts.bind(1, rowid);
  fts.bind(2, session.id);
  fts.bind(3, session.title);
  fts.bind(4, display_text(session.cwd));
  fts.bind(5, event.kind);
  fts.bind(6, event.content);
  fts.run();
  write_event_owners(*conn, session_owner_ordinal(*conn, session.id), {rowid});
  tx.commit();
}

void SessionIndex::delete_session_events(std::string_view session_id) const {
  const std::string id(session_id);
  const ConnectionLease conn = state_.lease_connection();
  // Short transactions: deleting a full-text row makes the engine read and
  // tokenize its text again, which for a long session takes far longer
  // than other writers may wait. A failure part-way leaves the rows not
  // yet deleted.
  BatchedWrite batches(*conn);
  std::vector<std::int64_t> ids;
  {
    auto& select = conn->statement("SELECT id FROM session_events WHERE session_id = ?1");
    select.bind(1, id);
    while (select.step()) {
      if (select.column_type(0) == sqlite::ColumnType::Integer) ids.push_back(select.column_int64(0));
    }
    select.reset();
  }
  // session_id is not indexed in the full-text table, so its rows go one by
  // one by rowid.
  for (const auto rowid : ids) {
    auto& remove_fts = conn->statement("DELETE FROM session_events_fts WHERE rowid = ?1");
    remove_fts.bind(1, rowid);
    remove_fts.run();
    remove_fts.reset();
    batches.step();
  }
  std::sort(ids.begin(), ids.end());
  delete_session_event_rows(*conn, id, ids, batches);
  // Rows stored meanwhile by another writer.
  auto& remove = conn->statement("DELETE FROM session_events WHERE session_id = ?1");
  remove.bind(1, id);
  remove.run();
  remove.reset();
  batches.commit();
  KLOG_EVENT(log::Level::Debug, "kelvane::state", "cleaned up FTS index", {"session_id", session_id},
             {"deleted_event_rows", ids.size()});
}

std::size_t SessionIndex::purge_stale_rows(std::size_t max_rows) const {
  const ConnectionLease conn = state_.lease_connection();
  sqlite::Transaction tx(conn->connection(), sqlite::TransactionKind::Immediate);
  std::vector<std::int64_t> ids;
  {
    auto& select = conn->statement("SELECT id FROM session_events_fts_stale ORDER BY id LIMIT ?1");
    select.bind(1, static_cast<std::int64_t>(max_rows));
    while (select.step()) ids.push_back(select.column_int64(0));
    select.reset();
  }
  for (const std::int64_t id : ids) {
    auto& remove_fts = conn->statement("DELETE FROM session_events_fts WHERE rowid = ?1");
    remove_fts.bind(1, id);
    remove_fts.run();
    remove_fts.reset();
    auto& remove = conn->statement("DELETE FROM session_events_fts_stale WHERE id = ?1");
    remove.bind(1, id);
    remove.run();
    remove.reset();
  }
  tx.commit();
  return ids.size();
}

std::vector<SessionSearchResult> SessionIndex::search_sessions(std::string_view query,
                                                               std::uint64_t limit) const {
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return {};
  const ConnectionLease conn = state_.lease_connection();
  return search_sessions_on(conn->connection(), trimmed, limit);
}

std::vector<SessionSearchResult> search_sessions_on(sqlite::Connection& conn, std::string_view query,
                                                    std::uint64_t limit,
                                                    const std::function<void()>& between_reads) {
  const std::string expression = match_expression(query);
  const auto keep = static_cast<std::size_t>(std::min(limit, kSearchCap));
  const auto pause = [&] {
    if (between_reads) between_reads();
  };
  // The search reads in several statements; one read transaction makes them
  // all see the same rows, so that a compaction deleting and storing a
  // session's events between two of them cannot drop or miscount its hits.
  sqlite::Transaction snapshot(conn, sqlite::TransactionKind::Deferred);
  // Hits rank by how many hits their session has, then latest first, then
  // by session and row where those tie. Counting needs the session of every
  // hit, and looking up each hit's event row costs far more than the match
  // itself once a query matches tens of thousands of rows; one owner chunk
  // answers that for 256 rows at a time. The time is read only for the hits
  // of sessions that can reach the kept places, and the stored columns only
  // for the kept hits.
  std::vector<std::int64_t> ids;
  {
    auto match = conn.prepare("SELECT rowid FROM session_events_fts WHERE session_events_fts MATCH ?1");
    match.bind(1, expression);
    while (match.step()) ids.push_back(match.column_int64(0));
  }
  if (ids.empty() || keep == 0) return {};
  std::sort(ids.begin(), ids.end());
  pause();

  // The session ordinal of each hit; none for a full-text row whose event
  // row is gone, which is no hit.
  std::vector<std::uint32_t> owner(ids.size(), kNoOwner);
  {
    std::vector<std::int64_t> chunks;
    for (const auto id : ids) {
      if (chunks.empty() || chunks.back() != owner_chunk(id)) chunks.push_back(owner_chunk(id));
    }
    std::size_t i = 0;
    auto assign = [&](std::int64_t chunk, std::string_view owners) {
      while (i < ids.size() && owner_chunk(ids[i]) < chunk) ++i;
      if (i == ids.size() || owner_chunk(ids[i]) != chunk) return;
      const auto slots = decode_owners(owners);
      for (; i < ids.size() && owner_chunk(ids[i]) == chunk; ++i) owner[i] = slots[owner_slot(ids[i])];
    };
    // Dense hits read the chunks of their range in one pass; sparse ones
    // look up only the chunks they fall in.
    const auto span = static_cast<std::uint64_t>(chunks.back() - chunks.front()) + 1;
    if (chunks.size() * 2 >= span) {
      auto range =
          conn.prepare("SELECT chunk, owners FROM session_event_owners WHERE chunk BETWEEN ?1 AND ?2");
      range.bind(1, chunks.front());
      range.bind(2, chunks.back());
      while (range.step()) assign(range.column_int64(0), range.column_text(1));
    } else {
      auto one = conn.prepare("SELECT owners FROM session_event_owners WHERE chunk = ?1");
      for (const auto chunk : chunks) {
        one.reset();
        one.bind(1, chunk);
        if (one.step()) assign(chunk, one.column_text(0));
      }
    }
    // Ordinals too large to be written as one character.
    auto lookup = conn.prepare(
        "SELECT s.ordinal FROM session_events e\n"
        "JOIN session_event_sessions s ON s.session_id = e.session_id WHERE e.id = ?1");
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (owner[k] != kOwnerNotEncoded) continue;
      lookup.reset();
      lookup.bind(1, ids[k]);
      owner[k] = lookup.step() ? static_cast<std::uint32_t>(lookup.column_int64(0)) : kNoOwner;
    }
  }
  pause();

  // Matches per session, and the sessions whose hits can reach the kept
  // places: the best sessions until they hold `keep` hits, and every other
  // session with as many hits as the last of them, since times decide
  // between those. A session with fewer hits ranks wholly below them.
  std::unordered_map<std::uint32_t, std::int64_t> counts;
  for (const auto o : owner) {
    if (o != kNoOwner) ++counts[o];
  }
  std::vector<std::pair<std::int64_t, std::uint32_t>> by_count;
  by_count.reserve(counts.size());
  for (const auto& [o, n] : counts) by_count.emplace_back(n, o);
  std::sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::unordered_map<std::uint32_t, std::string> candidates;  // ordinal -> session id
  {
    std::size_t covered = 0;
    std::int64_t boundary = 0;
    auto name = conn.prepare("SELECT session_id FROM session_event_sessions WHERE ordinal = ?1");
    for (const auto& [n, o] : by_count) {
      if (covered >= keep && n < boundary) break;
      covered += static_cast<std::size_t>(n);
      boundary = n;
      name.reset();
      name.bind(1, static_cast<std::int64_t>(o));
      if (name.step()) candidates.emplace(o, name.column_text(0));
    }
  }
  pause();

  struct Candidate {
    std::int64_t count;
    std::string at;
    const std::string* session;
    std::int64_t id;
  };
  std::vector<Candidate> ranked;
  {
    std::unordered_map<std::uint32_t, std::vector<std::int64_t>> hits_of;  // ids ascending
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (candidates.count(owner[k]) != 0) hits_of[owner[k]].push_back(ids[k]);
    }
    auto event = conn.prepare("SELECT at FROM session_events WHERE id = ?1");
    auto latest = conn.prepare("SELECT id, at FROM session_events WHERE session_id = ?1 ORDER BY at DESC");
    for (const auto& [o, hits] : hits_of) {
      const std::string* session = &candidates.at(o);
      const std::int64_t count = counts.at(o);
      // A session's event rows lie together in time order in the unique
      // index, so its latest hits are found by walking that index, which
      // touches far fewer pages than one look-up per hit, as long as hits
      // are not too sparse among its events; past a bound on the rows
      // walked, each hit is looked up instead.
      std::vector<Candidate> found;
      bool walked = false;
      if (hits.size() > 8) {
        const std::size_t need = std::min(keep, hits.size());
        const std::size_t bound = 16 * hits.size() + 64;
        latest.reset();
        latest.bind(1, *session);
        std::size_t rows = 0;
        while (latest.step()) {
          std::string at = latest.column_text(1);
          if (found.size() == hits.size() || (found.size() >= need && at < found[need - 1].at)) {
            walked = true;
            break;
          }
          if (++rows > bound) break;
          const std::int64_t id = latest.column_int64(0);
          if (std::binary_search(hits.begin(), hits.end(), id))
            found.push_back({count, std::move(at), session, id});
        }
        if (!walked && rows <= bound) walked = true;  // the walk ran out of rows
      }
      if (!walked) {
        found.clear();
        for (const auto id : hits) {
          event.reset();
          event.bind(1, id);
          if (event.step()) found.push_back({count, event.column_text(0), session, id});
        }
      }
      ranked.insert(ranked.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
    }
  }
  const auto better = [](const Candidate& a, const Candidate& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.at != b.at) return a.at > b.at;
    if (*a.session != *b.session) return *a.session < *b.session;
    return a.id < b.id;
  };
  const auto kept = std::min(keep, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(), better);
  ranked.resize(kept);
  pause();

  std::vector<SessionSearchResult> results;
  results.reserve(ranked.size());
  {
    auto stored =
        conn.prepare("SELECT session_id, title, cwd, kind, content FROM session_events_fts WHERE rowid = ?1");
    for (const auto& c : ranked) {
      stored.reset();
      stored.bind(1, c.id);
      if (!stored.step()) continue;
      SessionSearchResult r;
      r.session_id = stored.column_text(0);
      r.title = stored.column_optional_text(1);
      r.cwd = stored.column_text(2);
      r.kind = stored.column_text(3);
      r.content = stored.column_text(4);
      r.at = parse_datetime(c.at);
      results.push_back(std::move(r));
    }
  }
  snapshot.commit();
  return results;
}

}  // namespace kelvane::state
