// What the session index stores of each kind of session event, and the
// writers that store a session's events.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "json/nlohmann_bridge.hpp"
#include "log/log.hpp"
#include "protocol/tool_table.hpp"
#include "session/record/session_event.hpp"
#include "session/record/session_metadata.hpp"
#include "state/key_digest.hpp"
#include "state/session_index.hpp"
#include "state/state_detail.hpp"
#include "task/task.hpp"
#include "text/unicode.hpp"

namespace kelvane::state {

namespace {

// The index kind label of an event and the pieces whose concatenation is
// its indexed text; the pieces point into the event, or into the scratch
// text the event's parts were made in.
struct IndexedParts {
  std::string_view label;
  std::array<std::string_view, 5> pieces{};
  std::size_t count = 0;

  std::span<const std::string_view> parts() const { return {pieces.data(), count}; }
};

using Parts = std::span<const std::string_view>;

IndexedParts parts_of(std::string_view label, std::initializer_list<std::string_view> pieces) {
  IndexedParts out;
  out.label = label;
  for (const std::string_view piece : pieces) out.pieces[out.count++] = piece;
  return out;
}

// The index kind label and text pieces of `event`, or nothing for the kinds
// that are not indexed; `scratch` holds a piece the event has only in
// another form (a tool call's arguments as compact JSON). The one table of
// what is indexed, so that the text and its digest cannot tell different
// stories.
std::optional<IndexedParts> indexed_parts(const session::SessionEvent& event, std::string& scratch) {
  using E = session::SessionEvent;
  return std::visit(
      [&](const auto& e) -> std::optional<IndexedParts> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::UserMessage>) {
          return parts_of("user", {e.content});
        } else if constexpr (std::is_same_v<T, E::AssistantMessage>) {
          return parts_of("assistant", {e.content});
        } else if constexpr (std::is_same_v<T, E::ToolInvocation>) {
          scratch = json::dump_compact(e.arguments);
          return parts_of("tool_invocation", {e.name, " ", scratch});
        } else if constexpr (std::is_same_v<T, E::ToolResult>) {
          // A session search's answer holds the hits it found: indexed, it
          // would be found by every later search of the words, each answer
          // nesting all the earlier ones. It stays in the log.
          if (const protocol::ToolSpec* tool = protocol::find_tool(e.name); tool && !tool->result_indexed) {
            return std::nullopt;
          }
          return parts_of("tool_result", {e.name, " ", e.success ? "ok" : "failed", " ", e.content});
        } else if constexpr (std::is_same_v<T, E::ToolOutputChunk>) {
          return parts_of("tool_output", {e.name, " ", e.stream, " ", e.content});
        } else if constexpr (std::is_same_v<T, E::QueuedPrompt>) {
          return parts_of("queued", {e.content});
        } else if constexpr (std::is_same_v<T, E::TurnSummary>) {
          return parts_of("turn_summary", {e.status, "\n", e.detail});
        } else if constexpr (std::is_same_v<T, E::VerificationRun>) {
          return parts_of("verification",
                          {e.run.command, " ", e.run.stdout_summary, " ", e.run.stderr_summary});
        } else if constexpr (std::is_same_v<T, E::AgenticArtifactCreated>) {
          return parts_of("agentic_artifact", {e.artifact_kind, " ", e.title, "\n", e.summary});
        } else if constexpr (std::is_same_v<T, E::AgenticWorkstreamUpdated>) {
          return parts_of("agentic_workstream", {e.workstream_id, " ", e.status, "\n", e.summary});
        } else if constexpr (std::is_same_v<T, E::Error>) {
          return parts_of("error", {e.message});
        } else {
          return std::nullopt;
        }
      },
      event.value);
}

// Calls `take(label, parts)` with the index kind label of `event` and the
// pieces of its indexed text; false for the kinds that are not indexed.
template <class Take>
bool with_indexed_parts(const session::SessionEvent& event, Take&& take) {
  std::string scratch;
  const std::optional<IndexedParts> found = indexed_parts(event, scratch);
  if (!found) return false;
  take(found->label, found->parts());
  return true;
}

// --- Digests of the indexed log ------------------------------------------------
//
// A session's indexed log is the sequence of its events' keys (time, kind
// label, indexed text) in log order, leaving out the events that store
// nothing. Its digest is chained key by key, so that the digest of a
// longer log follows from that of its start and the keys added. The
// session_indexed_logs row (session_index.cpp) holds the number of keys
// known to be stored and their digest: a load whose log begins with those
// keys looks up only the keys after them.

// Changes whenever what makes a key or a digest changes, so that rows
// written before never vouch for keys made another way.
constexpr std::uint64_t kKeyFormat = 1;

Digest chain_start() { return KeyDigester(kKeyFormat).digest(); }

Digest chain_next(const Digest& chain, const Digest& key) {
  KeyDigester digester(kKeyFormat);
  for (const std::uint64_t word : {chain[0], chain[1], key[0], key[1]}) digester.add_number(word);
  return digester.digest();
}

// The digest of the key of an event that stores a row; nothing for an
// event that stores none (a kind not indexed, or blank text).
std::optional<Digest> key_digest(const session::SessionEvent& event) {
  std::optional<Digest> digest;
  with_indexed_parts(event, [&](std::string_view label, Parts parts) {
    std::size_t length = 0;
    bool blank = true;
    for (const std::string_view part : parts) {
      length += part.size();
      // The separators are white space, so the text is blank exactly when
      // every part is.
      if (blank && !text::trim(part).empty()) blank = false;
    }
    if (blank) return;
    KeyDigester digester(kKeyFormat);
    // The stored time is written from the timestamp alone.
    digester.add_number(static_cast<std::uint64_t>(event.timestamp().time_since_epoch().count()));
    digester.add_number(label.size());
    digester.add(label);
    digester.add_number(length);
    for (const std::string_view part : parts) digester.add(part);
    digest = digester.digest();
  });
  return digest;
}

// The events of `events` that store a row, by position, with their keys'
// digests.
struct LogKeys {
  std::vector<std::size_t> positions;
  std::vector<Digest> digests;
};

// Logs of at least this many events are digested on several threads.
constexpr std::size_t kParallelKeyEvents = 2048;
constexpr std::size_t kMaxKeyWorkers = 4;

LogKeys log_keys(std::span<const session::SessionEvent> events) {
  std::vector<std::optional<Digest>> digests(events.size());
  const auto digest_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) digests[i] = key_digest(events[i]);
  };
  const std::size_t workers =
      events.size() >= kParallelKeyEvents
          ? std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxKeyWorkers)
          : 1;
  const std::size_t share = (events.size() + workers - 1) / workers;
  std::vector<task::JoinHandle<void>> helpers;
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t begin = std::min(events.size(), w * share);
    const std::size_t end = std::min(events.size(), begin + share);
    helpers.push_back(task::spawn([&digest_range, begin, end] { digest_range(begin, end); }));
  }
  digest_range(0, std::min(events.size(), share));
  for (auto& helper : helpers) helper.join();

  LogKeys keys;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (digests[i]) {
      keys.positions.push_back(i);
      keys.digests.push_back(*digests[i]);
    }
  }
  return keys;
}

struct IndexedLog {
  std::uint64_t keys = 0;
  Digest digest{};
  // The log file those keys were read from, when known.
  std::optional<IndexedLogStamp> stamp;
};

std::optional<IndexedLogStamp> stamp_of_row(const sqlite::Statement& row, int size, int modified) {
  if (row.column_type(size) != sqlite::ColumnType::Integer ||
      row.column_type(modified) != sqlite::ColumnType::Integer)
    return std::nullopt;
  return IndexedLogStamp{row.column_int64(size), row.column_int64(modified)};
}

std::optional<IndexedLog> read_indexed_log(PooledConnection& conn, const std::string& session_id) {
  auto& select = conn.statement(
      "SELECT indexed_keys, digest, log_size, log_modified FROM session_indexed_logs WHERE session_id = ?1");
  select.bind(1, session_id);
  if (!select.step()) return std::nullopt;
  const std::int64_t keys =
      select.column_type(0) == sqlite::ColumnType::Integer ? select.column_int64(0) : -1;
  const std::vector<std::byte> bytes =
      select.column_type(1) == sqlite::ColumnType::Blob ? select.column_blob(1) : std::vector<std::byte>{};
  const std::optional<IndexedLogStamp> stamp = stamp_of_row(select, 2, 3);
  select.reset();
  // A row that does not read vouches for nothing.
  if (keys < 0 || bytes.size() != 16) return std::nullopt;
  IndexedLog log;
  log.keys = static_cast<std::uint64_t>(keys);
  for (std::size_t i = 0; i < 16; ++i) {
    log.digest[i / 8] |= static_cast<std::uint64_t>(std::to_integer<unsigned>(bytes[i])) << (8 * (i % 8));
  }
  log.stamp = stamp;
  return log;
}

std::array<std::byte, 16> digest_bytes(const Digest& digest) {
  std::array<std::byte, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::byte>(digest[i / 8] >> (8 * (i % 8)));
  return bytes;
}

void bind_indexed_log(sqlite::Statement& stmt, const std::string& session_id, const IndexedLog& log) {
  stmt.bind(1, session_id);
  stmt.bind(2, static_cast<std::int64_t>(log.keys));
  stmt.bind_blob(3, digest_bytes(log.digest));
  if (log.stamp) {
    stmt.bind(4, log.stamp->size);
    stmt.bind(5, log.stamp->modified_ns);
  } else {
    stmt.bind_null(4);
    stmt.bind_null(5);
  }
}

void write_indexed_log(PooledConnection& conn, const std::string& session_id, const IndexedLog& log) {
  auto& upsert = conn.statement(
      "INSERT INTO session_indexed_logs (session_id, indexed_keys, digest, log_size, log_modified)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(session_id) DO UPDATE SET indexed_keys = excluded.indexed_keys, digest = "
      "excluded.digest,\n"
      "log_size = excluded.log_size, log_modified = excluded.log_modified");
  bind_indexed_log(upsert, session_id, log);
  upsert.run();
}

// As `write_indexed_log`, but only over a row still there.
void update_indexed_log(PooledConnection& conn, const std::string& session_id, const IndexedLog& log) {
  auto& update = conn.statement(
      "UPDATE session_indexed_logs SET indexed_keys = ?2, digest = ?3, log_size = ?4, log_modified = ?5\n"
      "WHERE session_id = ?1");
  bind_indexed_log(update, session_id, log);
  update.run();
}

// Whether an event is looked up before it is stored.
enum class LookUp {
  // Events that may well be stored already are recognised by their key
  // without writing their JSON again.
  First,
  // Events just appended are most likely new.
  No,
};

// Clears a kept statement's bindings when it has run, also on failure, so
// that it never holds on to a text bound without a copy.
struct UnownedBindings {
  sqlite::Statement& statement;
  ~UnownedBindings() { statement.clear_bindings(); }
};

// Stores the events of one session on a connection inside a transaction.
class EventRowWriter {
 public:
  EventRowWriter(PooledConnection& conn, const SessionIndexInfo& session, LookUp look_up)
      : conn_(conn), session_(session), cwd_(display_text(session.cwd)), look_up_(look_up) {}

  void store(const session::SessionEvent& event) {
    // A long text (a reply of megabytes) is bound where it lies, never
    // copied, and let go when its statement has run.
    std::string_view label;
    std::string joined;
    std::string_view content;
    const bool indexed = with_indexed_parts(event, [&](std::string_view kind, Parts parts) {
      label = kind;
      if (parts.size() == 1) {
        content = *parts.begin();  // a member of the event
      } else {
        for (const std::string_view part : parts) joined += part;
        content = joined;
      }
    });
    if (!indexed) return;
    const std::string at = format_datetime(event.timestamp());
    if (look_up_ == LookUp::First) {
      auto& exists = conn_.statement(
          "SELECT 1 FROM session_events WHERE session_id = ?1 AND at = ?2 AND kind = ?3 AND content = ?4");
      exists.bind(1, session_.id);
      exists.bind(2, at);
      exists.bind(3, label);
      const UnownedBindings unowned{exists};
      exists.bind_unowned(4, content);
      const bool stored = exists.step();
      exists.reset();
      if (stored) return;
    }
    auto& insert = conn_.statement(
        "INSERT OR IGNORE INTO session_events (session_id, at, kind, content, raw_json)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    std::string raw_json = event.to_json_text();
    raw_json.shrink_to_fit();  // written by appending: up to twice its size
    {
      const UnownedBindings unowned{insert};
      insert.bind(1, session_.id);
      insert.bind(2, at);
      insert.bind(3, label);
      insert.bind_unowned(4, content);
      insert.bind_unowned(5, raw_json);
      insert.run();
    }
    if (conn_.connection().changes() == 0) return;
    const std::int64_t id = conn_.connection().last_insert_rowid();
    auto& fts = conn_.statement(
        "INSERT INTO session_events_fts (rowid, session_id, title, cwd, kind, content)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    const UnownedBindings unowned{fts};
    fts.bind(1, id);
    fts.bind(2, session_.id);
    fts.bind(3, session_.title);
    fts.bind(4, cwd_);
    fts.bind(5, label);
    fts.bind_unowned(6, content);
    fts.run();
    stored_.push_back(id);
  }

  // Names the session in the owner slots of the rows stored since the last
  // call; in the transaction that stored them, before it commits.
  void write_owners() {
    if (stored_.empty()) return;
    if (!ordinal_) ordinal_ = session_owner_ordinal(conn_, session_.id);
    std::sort(stored_.begin(), stored_.end());
    write_event_owners(conn_, *ordinal_, stored_);
    stored_.clear();
  }

 private:
  PooledConnection& conn_;
  const SessionIndexInfo& session_;
  const std::string cwd_;
  const LookUp look_up_;
  std::vector<std::int64_t> stored_;
  std::optional<std::int64_t> ordinal_;
};

// The stored keys (at, kind, content) of a compacted log's events, matched
// against a session's event rows. Most rows that are not kept differ from
// every kept key in time or kind already, so the content of a row is read
// only when a kept key has the same time and kind.
class KeptKeys {
 public:
  KeptKeys(const std::vector<session::SessionEvent>& kept, const std::vector<std::size_t>& positions) {
    keys_.reserve(positions.size());
    for (const std::size_t position : positions) {
      auto found = indexed_event_text(kept[position]);
      if (!found) continue;
      Key key{format_datetime(kept[position].timestamp()), std::move(found->first), std::move(found->second),
              position, false};
      by_time_kind_[time_kind(key.at, key.kind)].push_back(keys_.size());
      keys_.push_back(std::move(key));
    }
  }

  // Whether the row is the row of a kept key; marks that key stored. A row
  // whose columns do not read as text is no kept event's.
  bool claim(const sqlite::Statement& row) {
    if (row.column_type(1) != sqlite::ColumnType::Text || row.column_type(2) != sqlite::ColumnType::Text)
      return false;
    const auto found = by_time_kind_.find(time_kind(row.column_text(1), row.column_text(2)));
    if (found == by_time_kind_.end() || row.column_type(3) != sqlite::ColumnType::Text) return false;
    const std::string content = row.column_text(3);
    bool claimed = false;
    // A key may stand more than once (equal events share one row).
    for (const std::size_t k : found->second) {
      if (keys_[k].content == content) claimed = keys_[k].stored = true;
    }
    return claimed;
  }

  // The positions of the kept events whose row is not stored.
  std::vector<std::size_t> missing() const {
    std::vector<std::size_t> out;
    for (const Key& key : keys_) {
      if (!key.stored) out.push_back(key.position);
    }
    return out;
  }

 private:
  struct Key {
    std::string at;
    std::string kind;
    std::string content;
    std::size_t position;
    bool stored;
  };

  // Neither a stored time nor a kind label holds a NUL byte.
  static std::string time_kind(std::string_view at, std::string_view kind) {
    std::string out(at);
    out += '\0';
    out += kind;
    return out;
  }

  std::vector<Key> keys_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_time_kind_;
};

}  // namespace

std::optional<std::pair<std::string, std::string>> indexed_event_text(const session::SessionEvent& event) {
  std::optional<std::pair<std::string, std::string>> entry;
  with_indexed_parts(event, [&](std::string_view label, Parts parts) {
    std::string text;
    for (const std::string_view part : parts) text += part;
    entry.emplace(std::string(label), std::move(text));
  });
  return entry;
}

std::unordered_map<std::string, IndexedLogStamp> SessionIndex::indexed_log_stamps() const {
  const ConnectionLease conn = state_.lease_connection();
  auto& select = conn->statement(
      "SELECT session_id, log_size, log_modified FROM session_indexed_logs\n"
      "WHERE log_size IS NOT NULL AND log_modified IS NOT NULL");
  std::unordered_map<std::string, IndexedLogStamp> stamps;
  while (select.step()) {
    if (select.column_type(0) != sqlite::ColumnType::Text) continue;
    if (auto stamp = stamp_of_row(select, 1, 2)) stamps.emplace(select.column_text(0), *stamp);
  }
  select.reset();
  return stamps;
}

SessionIndexInfo session_index_info(const session::SessionMetadata& metadata) {
  SessionIndexInfo info;
  info.id = metadata.id;
  info.created_at = metadata.created_at;
  info.updated_at = metadata.updated_at;
  info.cwd = metadata.cwd;
  info.model = metadata.model;
  info.title = metadata.title;
  info.event_count = metadata.event_count;
  return info;
}

void SessionIndex::index_session_metadata(const session::SessionMetadata& metadata) const {
  index_session_info(session_index_info(metadata));
}

void SessionIndex::index_sessions_metadata(const std::vector<session::SessionMetadata>& sessions) const {
  const ConnectionLease conn = state_.lease_connection();
  // Rows that hold what they would get are left alone without taking the
  // write lock, so that a listing never waits for another writer for them.
  std::vector<SessionIndexInfo> changed;
  for (const auto& metadata : sessions) {
    SessionIndexInfo info = session_index_info(metadata);
    if (!session_info_stored_on(*conn, info)) changed.push_back(std::move(info));
  }
  if (changed.empty()) return;
  BatchedWrite batches(*conn);
  for (const auto& info : changed) {
    upsert_session_info_on(*conn, info);
    batches.step();
  }
  batches.commit();
}

void SessionIndex::index_session_event(const session::SessionMetadata& metadata,
                                       const session::SessionEvent& event) const {
  auto found = indexed_event_text(event);
  if (!found || text::trim(found->second).empty()) return;
  IndexedEvent indexed;
  indexed.at = event.timestamp();
  indexed.kind = std::move(found->first);
  indexed.content = std::move(found->second);
  indexed.raw_json = event.to_json_text();
  index_event(session_index_info(metadata), indexed);
}

void SessionIndex::index_session(const session::SessionMetadata& metadata,
                                 const std::vector<session::SessionEvent>& events,
                                 const std::optional<IndexedLogStamp>& stamp) const {
  const SessionIndexInfo session = session_index_info(metadata);
  const LogKeys keys = log_keys(events);
  std::vector<Digest> chain;  // the digest of the first k + 1 keys at k
  chain.reserve(keys.digests.size());
  Digest digest = chain_start();
  for (const Digest& key : keys.digests) chain.push_back(digest = chain_next(digest, key));

  // One connection for the whole session, and short transactions, so that
  // a long log keeps no other writer waiting.
  const ConnectionLease conn = state_.lease_connection();
  EventRowWriter writer(*conn, session, LookUp::First);
  BatchedWrite batches(*conn, [&] { writer.write_owners(); });
  upsert_session_info_on(*conn, session);
  const std::optional<IndexedLog> known = read_indexed_log(*conn, session.id);
  std::size_t first_unknown = 0;
  if (known && known->keys <= chain.size() &&
      (known->keys == 0 ? chain_start() : chain[known->keys - 1]) == known->digest) {
    first_unknown = static_cast<std::size_t>(known->keys);
  }
  const IndexedLog now{chain.size(), digest, stamp};
  if (known && known->keys == now.keys && known->digest == now.digest && known->stamp == now.stamp) {
    batches.commit();
    return;
  }
  // The session's row of indexed logs is there from the first transaction
  // on: a writer that deletes any of the session's event rows before the
  // last one drops it (the triggers do), and then the last vouches for
  // nothing.
  if (!known) write_indexed_log(*conn, session.id, IndexedLog{0, chain_start(), std::nullopt});
  for (std::size_t k = first_unknown; k < keys.positions.size(); ++k) {
    writer.store(events[keys.positions[k]]);
    batches.step();
  }
  update_indexed_log(*conn, session.id, now);
  batches.commit();
}

void SessionIndex::index_appended_events(const session::SessionMetadata& metadata,
                                         const std::vector<session::SessionEvent>& events,
                                         const std::optional<IndexedLogStamp>& before,
                                         const std::optional<IndexedLogStamp>& after) const {
  index_appended_events(metadata, std::span<const session::SessionEvent>(events), before, after);
}

void SessionIndex::index_appended_events(const session::SessionMetadata& metadata,
                                         std::span<const session::SessionEvent> events,
                                         const std::optional<IndexedLogStamp>& before,
                                         const std::optional<IndexedLogStamp>& after) const {
  const SessionIndexInfo session = session_index_info(metadata);
  const LogKeys keys = log_keys(events);
  const ConnectionLease conn = state_.lease_connection();
  sqlite::Transaction tx(conn->connection(), sqlite::TransactionKind::Immediate);
  upsert_session_info_on(*conn, session);
  EventRowWriter writer(*conn, session, LookUp::No);
  for (const std::size_t position : keys.positions) writer.store(events[position]);
  writer.write_owners();
  // Without a digest of the log before these events nothing is known of
  // it; the next load then looks its events up. The file's stamp goes
  // along only when it was that of the file just before these events.
  if (std::optional<IndexedLog> log = read_indexed_log(*conn, session.id)) {
    for (const Digest& key : keys.digests) log->digest = chain_next(log->digest, key);
    log->keys += keys.digests.size();
    std::optional<IndexedLogStamp> stamp = before && log->stamp == before ? after : std::nullopt;
    if (!keys.digests.empty() || stamp != log->stamp) {
      log->stamp = std::move(stamp);
      write_indexed_log(*conn, session.id, *log);
    }
  }
  tx.commit();
}

void SessionIndex::index_compacted_session(const session::SessionMetadata& metadata,
                                           const std::vector<session::SessionEvent>& kept,
                                           const std::optional<IndexedLogStamp>& stamp) const {
  const SessionIndexInfo session = session_index_info(metadata);
  const LogKeys keys = log_keys(kept);
  IndexedLog log{keys.digests.size(), chain_start(), stamp};
  for (const Digest& key : keys.digests) log.digest = chain_next(log.digest, key);
  KeptKeys kept_keys(kept, keys.positions);

  const ConnectionLease conn = state_.lease_connection();
  EventRowWriter writer(*conn, session, LookUp::No);
  // Short transactions, as for a whole session.
  BatchedWrite batches(*conn, [&] { writer.write_owners(); });
  upsert_session_info_on(*conn, session);
  // Only this session's rows are read (through the unique index, which
  // begins with the session), and only the rows of dropped events are
  // deleted: the rest of the index costs nothing here.
  std::vector<std::int64_t> dropped;
  {
    auto& rows = conn->statement("SELECT id, at, kind, content FROM session_events WHERE session_id = ?1");
    rows.bind(1, session.id);
    while (rows.step()) {
      if (rows.column_type(0) != sqlite::ColumnType::Integer) continue;
      if (!kept_keys.claim(rows)) dropped.push_back(rows.column_int64(0));
    }
    rows.reset();
  }
  std::sort(dropped.begin(), dropped.end());
  // The full-text rows of dropped events are only listed as stale here
  // (deleting one makes the engine tokenize its text again);
  // `purge_stale_rows` deletes them later.
  for (const std::int64_t id : dropped) {
    auto& mark_stale = conn->statement("INSERT OR IGNORE INTO session_events_fts_stale (id) VALUES (?1)");
    mark_stale.bind(1, id);
    mark_stale.run();
    mark_stale.reset();
    batches.step();
  }
  delete_session_event_rows(*conn, session.id, dropped, batches);
  for (const std::size_t position : kept_keys.missing()) {
    writer.store(kept[position]);
    batches.step();
  }
  // The deletes dropped the session's digest; the kept log is now stored
  // whole.
  write_indexed_log(*conn, session.id, log);
  batches.commit();
  KLOG_EVENT(log::Level::Debug, "kelvane::state", "cleaned up FTS index", {"session_id", session.id},
             {"deleted_event_rows", dropped.size()});
}

}  // namespace kelvane::state
