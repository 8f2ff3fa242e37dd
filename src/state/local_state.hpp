#pragma once
// `state::LocalState`: the handle to the per-user state database
// "state.sqlite", shared by its stores: runs and jobs (`runs()`,
// state/run_store.hpp), memory (`memory()`, state/memory_store.hpp),
// suggestions (`suggestions()`, state/suggestion_store.hpp), agentic
// artifacts (`artifacts()`, state/artifact_store.hpp), the full-text session
// index (`session_index()`, state/session_index.hpp) and export and import
// (`transfer()`, state/state_transfer.hpp). The handle owns the connections,
// the schema and its migrations; a store is a light value over a copy of the
// handle, and a caller includes the header of each store it uses.
//
// The handle holds the database path. Every operation works on a
// connection of its own (WAL journal, foreign keys on, busy time-out
// 5000 ms), runs its fixed, parameterised statements and ends every
// transaction before it returns, so each operation sees everything committed
// before it started. The connection comes from a small pool shared by the
// handle's copies, with the operation's statements prepared once per
// connection: opening and configuring a connection costs far more than most
// operations. A pooled connection is never used by two operations at once,
// goes back to the pool only with no transaction open and its statements
// reset, and is dropped once the file at the path is no longer the one it
// opened (one `stat` per operation tells).
// Besides, the handle and its copies share one idle connection that stays
// open while any copy lives: it keeps the closing of a connection from
// being the last close, after which the next connection reads the whole
// write-ahead log again. The last close leaves the log in place, unfolded:
// SQLite's automatic checkpoints at commit fold it into the database.
// Copies, and the stores made from them, may be used from any thread at once:
// SQLite serialises writers across threads and processes, and a writer that
// cannot get the write lock within the busy time-out fails with SQLite's
// "database is locked" error (marker `sqlite::SqliteError`, code `kBusy`).
//
// Errors: opening fails with the context "create <dir>" or
// "open sqlite state at <path>" (also for a file that is not a database);
// other SQLite errors come back as SQLite reports them; the operations'
// own refusals carry the fixed texts documented at each operation.
//
// Uses: the SQLite wrapper, JSON, time, ids, logging, text helpers, and
// `skills::sanitize_skill_id`.
//
// A new table: its record and field table in state/records.hpp, its
// `CREATE TABLE IF NOT EXISTS` in `kSchema` (local_state.cpp; a column added
// to an existing table goes in `migrate()`), its `table<Record>(...)`
// declaration and statements in a store (state/<name>_store.{hpp,cpp})
// reached from an accessor here, and state_transfer.cpp if it is exported.
// Tests: tests/state/.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "time/timestamp.hpp"

namespace kelvane::sqlite {
class Connection;
}  // namespace kelvane::sqlite

namespace kelvane::state {

class ConnectionLease;
struct ConnectionPool;
class RunStore;
class MemoryStore;
class SuggestionStore;
class ArtifactStore;
class SessionIndex;
class StateTransfer;

/// Reads a stored timestamp: RFC 3339 with any offset, converted to UTC.
/// Throws `Error` "invalid stored time `<text>`" whose cause is the parser's
/// reason.
time::Timestamp parse_datetime(std::string_view text);

/// The stored text of `t`: RFC 3339 in UTC with "+00:00", fraction digits
/// 0, 3, 6 or 9, so that stored texts sort in time order.
std::string format_datetime(time::Timestamp t);

class LocalState {
 public:
  /// The handle for `path`, after `migrate` succeeded on it.
  static LocalState open(std::filesystem::path path);
  /// A handle without touching the file (for callers that migrate later).
  explicit LocalState(std::filesystem::path path);
  // Made once, in the source file, rather than in each of the many files
  // that hold a handle.
  LocalState(const LocalState&);
  LocalState(LocalState&&) noexcept;
  LocalState& operator=(const LocalState&);
  LocalState& operator=(LocalState&&) noexcept;
  ~LocalState();

  const std::filesystem::path& path() const { return path_; }

  // --- Stores ---

  /// Daemon runs, jobs and run events.
  RunStore runs() const;
  /// Memory entries.
  MemoryStore memory() const;
  /// Memory and skill suggestions.
  SuggestionStore suggestions() const;
  /// Agentic artifacts.
  ArtifactStore artifacts() const;
  /// The session search index.
  SessionIndex session_index() const;
  /// Export and import.
  StateTransfer transfer() const;

  // --- Database and schema ---

  /// Creates whatever part of the schema is missing, and adds
  /// daemon_runs.session_id to databases made before it existed. Idempotent.
  void migrate() const;
  /// Opens and configures a connection to the database, of the caller's
  /// own (outside the pool).
  sqlite::Connection connect() const;
  /// Maintenance: incremental vacuum and query-planner statistics.
  void optimize() const;

  /// A connection of the pool for one operation (the stores' sources use
  /// it through state_detail.hpp): a free one still open on the file at the
  /// path, else a new one.
  ConnectionLease lease_connection() const;

 private:
  /// Opens and configures a connection (the work of `connect`).
  sqlite::Connection open_connection() const;

  std::filesystem::path path_;
  /// The idle connection, opened by the first `connect` and closed with the
  /// last copy of the handle (see `connect`), and the pooled connections.
  std::shared_ptr<ConnectionPool> connections_;
};

}  // namespace kelvane::state
