#pragma once
// Pieces shared by the database handle and the stores' sources; not for
// other modules.

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "json/data.hpp"
#include "sqlite/sqlite.hpp"
#include "state/records.hpp"
#include "time/timestamp.hpp"

namespace kelvane::state {

/// The current time as stored text.
std::string now_text();

/// A path's display text: its bytes as UTF-8, invalid sequences as U+FFFD.
std::string display_text(const std::filesystem::path& path);

/// `text` when it has at most `limit` bytes; otherwise its longest prefix of
/// at most `limit` bytes ending on a character boundary, then `marker`.
std::string cut_with_marker(std::string_view text, std::size_t limit, std::string_view marker);

/// Stored JSON text as a value. Throws a conversion error with the parser's
/// message when it does not parse.
json::Data parse_stored_json(std::string_view text);

// --- Pooled connections ---

/// Which file a connection opened: device and inode of the path then, with
/// its size and modification time, which change when the file is written
/// over in place (and when a checkpoint folds the log into it, after which
/// new connections cost little).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// The identity of the file at `path`; nothing when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

/// A connection kept open between operations, with the statements prepared
/// on it. Used by one operation at a time.
class PooledConnection {
 public:
  PooledConnection(sqlite::Connection connection, std::optional<FileIdentity> file)
      : connection_(std::move(connection)), file_(file) {}

  sqlite::Connection& connection() { return connection_; }
  const std::optional<FileIdentity>& file() const { return file_; }

  /// The statement of the fixed text `sql`, prepared on first use, handed
  /// out reset and without bindings.
  sqlite::Statement& statement(std::string_view sql);
  /// Resets the statements handed out and drops their bindings, so that
  /// none holds a read of the database or a copy of a bound text.
  void release_statements();

 private:
  struct Cached {
    std::string sql;
    sqlite::Statement statement;
    bool handed_out = false;
  };
  sqlite::Connection connection_;
  std::optional<FileIdentity> file_;
  // Declared after the connection: the statements are finalised first. A
  // deque, so that statements handed out stay where they are while more
  // are prepared.
  std::deque<Cached> statements_;
};

/// What the copies of a `LocalState` share: the idle connection (see
/// `LocalState::connect`) and the free pooled connections.
struct ConnectionPool {
  std::mutex mutex;
  std::optional<sqlite::Connection> idle;               // guarded by `mutex`
  std::vector<std::unique_ptr<PooledConnection>> free;  // guarded by `mutex`
};

/// One operation's use of a pooled connection: handed back to the pool at
/// the end when no transaction is left open, dropped otherwise.
class ConnectionLease {
 public:
  ConnectionLease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<PooledConnection> connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  ConnectionLease(ConnectionLease&&) noexcept = default;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ~ConnectionLease();

  PooledConnection& operator*() const { return *connection_; }
  PooledConnection* operator->() const { return connection_.get(); }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<PooledConnection> connection_;
};

// Tables. Each table is described once, beside its operations, by one
// constant that names it and lists its columns as fixed SQL text together
// with the record members they hold, in the same order:
//
//   constexpr auto kMemoryTable = table<MemoryEntry>(
//       "memory_entries", "id, target, content, ...",
//       &MemoryEntry::id, &MemoryEntry::target, &MemoryEntry::content, ...);
//
// Statements are composed from it while compiling (`select_text`,
// `insert_text`); `read_row` reads a result row of its columns and
// `bind_row` binds a record to ?1, ?2, ... in the same order. Texts are
// stored as they are, a time as `format_datetime` writes it, a JSON value as
// compact JSON text.

template <class R, std::size_t NameLength, std::size_t ColumnsLength, class... Field>
struct TableSpec {
  using Record = R;
  sqlite::FixedSql<NameLength> name;
  sqlite::FixedSql<ColumnsLength> columns;
  std::tuple<Field R::*...> fields;
};

/// The number of entries of a comma-separated list.
constexpr std::size_t list_length(std::string_view list) {
  return list.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(list.begin(), list.end(), ','));
}

/// The table `name` whose comma-separated `columns` hold the members
/// `fields` of its record, in that order; a list of another length does not
/// compile.
template <class R, std::size_t N, std::size_t C, class... Field>
consteval TableSpec<R, N - 1, C - 1, Field...> table(const char (&name)[N], const char (&columns)[C],
                                                     Field R::*... fields) {
  if (list_length(std::string_view(columns, C - 1)) != sizeof...(Field)) {
    throw "a table lists one column for each field";
  }
  return {sqlite::FixedSql<N - 1>(name), sqlite::FixedSql<C - 1>(columns),
          std::tuple<Field R::*...>(fields...)};
}

template <const auto& T>
using RecordOf = typename std::remove_cvref_t<decltype(T)>::Record;

/// "SELECT <columns> FROM <table>" followed by `rest`.
template <const auto& T, std::size_t M>
consteval auto select_text(const char (&rest)[M]) {
  return "SELECT " + T.columns + " FROM " + T.name + rest;
}

/// `verb` ("INSERT", "INSERT OR IGNORE"), then " INTO <table> (<columns>)"
/// and the line "VALUES (?1, ..., ?N)".
template <const auto& T, std::size_t M>
consteval auto insert_text(const char (&verb)[M]) {
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(T.fields)>>;
  return sqlite::FixedSql<M - 1>(verb) + " INTO " + T.name + " (" + T.columns + ")\nVALUES (" +
         sqlite::numbered_parameters<kCount>() + ")";
}

/// Reads record fields from result columns. A stored time that does not
/// read fails the read, unless `damaged_time_as` is given: it then stands in
/// for that time.
class ColumnReader {
 public:
  explicit ColumnReader(const sqlite::Statement& row,
                        std::optional<time::Timestamp> damaged_time_as = std::nullopt)
      : row_(row), damaged_time_as_(damaged_time_as) {}
  void read(int column, std::string& out) const;
  void read(int column, std::optional<std::string>& out) const;
  void read(int column, time::Timestamp& out) const;
  void read(int column, json::Data& out) const;

 private:
  const sqlite::Statement& row_;
  std::optional<time::Timestamp> damaged_time_as_;
};

void bind_field(sqlite::Statement& stmt, int index, const std::string& value);
void bind_field(sqlite::Statement& stmt, int index, const std::optional<std::string>& value);
void bind_field(sqlite::Statement& stmt, int index, const time::Timestamp& value);
void bind_field(sqlite::Statement& stmt, int index, const nlohmann::json& value);

/// The record of one result row of `T`'s columns. Stored JSON is parsed
/// before the other columns are read, so that a damaged payload is what a
/// row damaged more than once reports.
template <const auto& T>
RecordOf<T> read_row(const sqlite::Statement& row,
                     std::optional<time::Timestamp> damaged_time_as = std::nullopt) {
  RecordOf<T> record{};
  const ColumnReader reader(row, damaged_time_as);
  std::apply(
      [&](auto... member) {
        for (const bool json_pass : {true, false}) {
          int column = 0;
          const auto read_one = [&](auto& field) {
            if (std::is_same_v<std::remove_cvref_t<decltype(field)>, json::Data> == json_pass) {
              reader.read(column, field);
            }
            ++column;
          };
          (read_one(record.*member), ...);
        }
      },
      T.fields);
  return record;
}

/// Binds `record` to ?1, ?2, ... in the order of `T`'s columns.
template <const auto& T>
void bind_row(sqlite::Statement& stmt, const RecordOf<T>& record) {
  std::apply(
      [&](auto... member) {
        int index = 0;
        (bind_field(stmt, ++index, record.*member), ...);
      },
      T.fields);
}

/// The record of the next row of `stmt`, or none when it has finished.
template <const auto& T>
std::optional<RecordOf<T>> read_next(sqlite::Statement& stmt) {
  if (!stmt.step()) return std::nullopt;
  return read_row<T>(stmt);
}

/// The records of every remaining row of `stmt`.
template <const auto& T>
std::vector<RecordOf<T>> read_all(sqlite::Statement& stmt) {
  std::vector<RecordOf<T>> out;
  while (stmt.step()) out.push_back(read_row<T>(stmt));
  return out;
}

/// The row of `T` whose id is `id`, or none.
template <const auto& T>
std::optional<RecordOf<T>> read_by_id(PooledConnection& conn, std::string_view id) {
  static constexpr auto kById = select_text<T>(" WHERE id = ?1");
  sqlite::Statement& stmt = conn.statement(kById);
  stmt.bind(1, id);
  std::optional<RecordOf<T>> found = read_next<T>(stmt);
  // A statement left on its row would hold its read of the database until
  // the end of the operation, and a later write of it could then fail
  // instead of waiting for another writer.
  stmt.reset();
  return found;
}

/// `with` with `filter` bound to ?1 when there is a filter, else `without`.
sqlite::Statement& prepare_filtered(PooledConnection& conn, const std::optional<std::string>& filter,
                                    std::string_view with, std::string_view without);

enum class OnConflict { Fail, Ignore };

/// Inserts `record` into `T`; with `OnConflict::Ignore` a row that a unique
/// key keeps out changes nothing.
template <const auto& T>
void insert_row(PooledConnection& conn, const RecordOf<T>& record, OnConflict on_conflict) {
  static constexpr auto kInsert = insert_text<T>("INSERT");
  static constexpr auto kInsertOrIgnore = insert_text<T>("INSERT OR IGNORE");
  sqlite::Statement& stmt =
      on_conflict == OnConflict::Ignore ? conn.statement(kInsertOrIgnore) : conn.statement(kInsert);
  bind_row<T>(stmt, record);
  stmt.run();
}

/// How `insert_or_read_back` finds the stored row that kept a new one out.
struct ReadBack {
  /// A SELECT of the table's columns by the unique key, whose values are
  /// bound to ?1, ?2, ...
  std::string_view lookup;
  /// The error when the insert changed nothing and the look-up finds nothing.
  std::string_view not_found;
  /// Stands in for a stored time of the found row that does not read; without
  /// it such a time fails the read.
  std::optional<time::Timestamp> damaged_time_as;
};

/// `record` after inserting it into `T`, or, when a unique key kept it out,
/// the stored row holding `key` (a tuple of the key's values). Call it
/// inside a write transaction, so that the row that kept the insert out is
/// still there to be read.
template <const auto& T, class Key>
RecordOf<T> insert_or_read_back(PooledConnection& conn, const RecordOf<T>& record, const ReadBack& read_back,
                                const Key& key) {
  insert_row<T>(conn, record, OnConflict::Ignore);
  if (conn.connection().changes() != 0) return record;
  sqlite::Statement& select = conn.statement(read_back.lookup);
  std::apply(
      [&](const auto&... value) {
        int index = 0;
        (select.bind(++index, value), ...);
      },
      key);
  if (!select.step()) throw Error(std::string(read_back.not_found));
  return read_row<T>(select, read_back.damaged_time_as);
}

/// `SessionIndex::search_sessions` on `conn` for a query already trimmed and
/// not blank. `between_reads`, when given, runs between the search's
/// statements (tests change the database there).
std::vector<SessionSearchResult> search_sessions_on(sqlite::Connection& conn, std::string_view query,
                                                    std::uint64_t limit,
                                                    const std::function<void()>& between_reads = {});

/// Brings the session search tables up to date on `conn`: creates the
/// full-text table when there is none (one made earlier, with or without
/// prefix indexes, stays as it is); creates the session ordinals and owner
/// chunks with their triggers and fills them from the stored event rows;
/// drops the per-row insert trigger of the owner chunks, whose work the
/// writers do now. One transaction; does nothing when all is current.
void migrate_session_search(sqlite::Connection& conn);

/// The ordinal that names `session_id` in the owner chunks, given on first
/// use; inside the caller's write transaction.
std::int64_t session_owner_ordinal(PooledConnection& conn, const std::string& session_id);

/// Writes session `ordinal` into the owner slots of the event rows `ids`
/// (ascending, just stored), one chunk row at a time; inside the caller's
/// write transaction, as the rows were stored.
void write_event_owners(PooledConnection& conn, std::int64_t ordinal, const std::vector<std::int64_t>& ids);

/// A long write on one connection as a row of short write transactions, so
/// that other connections, in this process or another, never wait long for
/// the database: `step`, called between two pieces of the work, commits the
/// open transaction once it has held the write lock for `kWriteBatchTime`,
/// leaves the lock free for a moment and begins the next. `before_commit`
/// runs inside each transaction just before it commits. A transaction still
/// open when the object goes is rolled back (the ones before stay).
class BatchedWrite {
 public:
  static constexpr std::chrono::milliseconds kWriteBatchTime{50};

  explicit BatchedWrite(PooledConnection& conn, std::function<void()> before_commit = {});
  BatchedWrite(const BatchedWrite&) = delete;
  BatchedWrite& operator=(const BatchedWrite&) = delete;

  void step();
  /// Commits the last transaction.
  void commit();

 private:
  void begin();

  PooledConnection& conn_;
  std::function<void()> before_commit_;
  std::optional<sqlite::Transaction> tx_;
  std::chrono::steady_clock::time_point began_{};
};

/// Deletes the event rows `ids` (ascending) of session `session_id` inside
/// the caller's write transaction, leaving the database as deleting them
/// one by one would (their owner slots blank, the session's indexed log
/// dropped), but without running the per-row triggers for a long list.
void delete_session_event_rows(PooledConnection& conn, const std::string& session_id,
                               const std::vector<std::int64_t>& ids);
/// The same in slices of rows, with `batches.step()` after each.
void delete_session_event_rows(PooledConnection& conn, const std::string& session_id,
                               const std::vector<std::int64_t>& ids, BatchedWrite& batches);

// Writers on an open connection, so that an import can run many of them in
// one transaction.

struct SessionIndexInfo;

/// Upserts the session's row of the sessions table.
void upsert_session_info_on(sqlite::Connection& conn, const SessionIndexInfo& session);
/// The same on a pooled connection, with its prepared statement.
void upsert_session_info_on(PooledConnection& conn, const SessionIndexInfo& session);
/// Whether the session's row already holds what the upsert would write.
bool session_info_stored_on(PooledConnection& conn, const SessionIndexInfo& session);

/// The work of `MemoryStore::add_memory` on `conn`, inside the caller's
/// write transaction: the same refusals, the same budget check and the same
/// duplicate read-back.
MemoryEntry add_memory_on(PooledConnection& conn, std::string_view target, std::string_view content,
                          std::uint64_t char_limit);
/// Stores one memory entry of normalised `target` with its id and times
/// (times brought into the stored form; one that does not read becomes
/// now), unless it would take the target past `char_limit` characters, in
/// which case a warning is logged and nothing is stored.
void import_memory_on(PooledConnection& conn, std::string_view id, const std::string& target,
                      std::string_view content, std::string_view created_at, std::string_view updated_at,
                      std::uint64_t char_limit);
/// A new artifact record with a fresh "ag_" id, stamped now.
AgenticArtifactRecord new_artifact(std::string_view kind, std::string_view scope, std::string_view title,
                                   json::Data payload);
/// Inserts `record` (a plain insert: an existing id fails).
void insert_artifact_on(PooledConnection& conn, const AgenticArtifactRecord& record);
/// Inserts an artifact that keeps its id, unless the id is already stored;
/// true when it was stored.
bool import_artifact_on(PooledConnection& conn, std::string_view id, std::string_view kind,
                        std::string_view scope, std::string_view title, const nlohmann::json& payload,
                        std::string_view created_at, std::string_view updated_at);
/// Marks the artifact `id` as brought in from outside (an import, the
/// hosted service's global state): a record of elsewhere, never acted on.
void mark_artifact_imported_on(PooledConnection& conn, std::string_view id);

}  // namespace kelvane::state
