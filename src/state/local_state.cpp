#include "state/local_state.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "fs/output_file.hpp"
#include "fs/path_scope.hpp"
#include "log/best_effort.hpp"
#include "state/artifact_store.hpp"
#include "state/memory_store.hpp"
#include "state/run_store.hpp"
#include "state/session_index.hpp"
#include "state/state_detail.hpp"
#include "state/state_transfer.hpp"
#include "state/suggestion_store.hpp"

namespace kelvane::state {

namespace {

// The whole schema, every statement idempotent. Each CREATE is its own
// statement: a failure part-way leaves the earlier ones done, and running
// the batch again completes the rest. The full-text table and the tables
// that serve the session search come after it (`migrate_session_search`).
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cwd TEXT NOT NULL,
  model TEXT NOT NULL,
  title TEXT,
  event_count INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS session_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  at TEXT NOT NULL,
  kind TEXT NOT NULL,
  content TEXT NOT NULL,
  raw_json TEXT NOT NULL,
  UNIQUE(session_id, at, kind, content)
);
CREATE TABLE IF NOT EXISTS memory_entries (
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(target, content)
);
CREATE TABLE IF NOT EXISTS memory_suggestions (
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  content TEXT NOT NULL,
  reason TEXT,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS memory_suggestions_pending_dedup ON memory_suggestions(target, content) WHERE status = 'pending';
CREATE TABLE IF NOT EXISTS skill_suggestions (
  id TEXT PRIMARY KEY,
  skill_id TEXT NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  reason TEXT,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS skill_suggestions_pending_dedup ON skill_suggestions(skill_id, content) WHERE status = 'pending';
CREATE TABLE IF NOT EXISTS daemon_runs (
  id TEXT PRIMARY KEY,
  prompt TEXT NOT NULL,
  cwd TEXT NOT NULL,
  session_id TEXT,
  status TEXT NOT NULL,
  output TEXT,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS daemon_run_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL,
  at TEXT NOT NULL,
  event_json TEXT NOT NULL
);
-- The daemon's queue head, /health and a run's events are found through
-- these rather than by reading every run (and its prompt) or every event.
CREATE INDEX IF NOT EXISTS daemon_runs_status_created ON daemon_runs(status, created_at);
CREATE INDEX IF NOT EXISTS daemon_run_events_run ON daemon_run_events(run_id);
CREATE TABLE IF NOT EXISTS daemon_jobs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  prompt TEXT NOT NULL,
  cwd TEXT NOT NULL,
  status TEXT NOT NULL,
  run_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agentic_artifacts (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  scope TEXT NOT NULL,
  title TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agentic_artifact_imports (
  artifact_id TEXT PRIMARY KEY,
  imported_at TEXT NOT NULL
);
)sql";

}  // namespace

time::Timestamp parse_datetime(std::string_view text) {
  const auto parsed = time::parse_rfc3339_strict(text);
  if (!parsed) {
    throw Error(std::string(time::message(parsed.error)), time::TimeParseErrorMarker(parsed.error))
        .context("invalid stored time `" + std::string(text) + "`");
  }
  return parsed.value->utc;
}

std::string format_datetime(time::Timestamp t) { return time::format_rfc3339(t, time::UtcMark::PlusZero); }

// The idle connection is only ever opened and closed, never used for
// statements, so copies on different threads may share it.
LocalState::LocalState(std::filesystem::path path)
    : path_(std::move(path)), connections_(std::make_shared<ConnectionPool>()) {}

LocalState::LocalState(const LocalState&) = default;
LocalState::LocalState(LocalState&&) noexcept = default;
LocalState& LocalState::operator=(const LocalState&) = default;
LocalState& LocalState::operator=(LocalState&&) noexcept = default;
LocalState::~LocalState() = default;

RunStore LocalState::runs() const { return RunStore(*this); }
MemoryStore LocalState::memory() const { return MemoryStore(*this); }
SuggestionStore LocalState::suggestions() const { return SuggestionStore(*this); }
ArtifactStore LocalState::artifacts() const { return ArtifactStore(*this); }
SessionIndex LocalState::session_index() const { return SessionIndex(*this); }
StateTransfer LocalState::transfer() const { return StateTransfer(*this); }

LocalState LocalState::open(std::filesystem::path path) {
  LocalState state(std::move(path));
  state.migrate();
  return state;
}

sqlite::Connection LocalState::connect() const {
  sqlite::Connection conn = open_connection();
  // Whenever the last connection to a database closes, SQLite drops the
  // shared index of the write-ahead log, and the next connection reads the
  // whole log to build it again; with a connection per operation that would
  // be every operation. The idle connection keeps this process's operations
  // from ever being the last; the log stays bounded by SQLite's automatic
  // checkpoints at commit, which nothing here holds back since the idle
  // connection never reads. It is opened once the database has opened and
  // configured well, and a failure to open it only costs that rebuilding.
  if (!connections_) return conn;  // a moved-from handle
  std::lock_guard lock(connections_->mutex);
  if (!connections_->idle) {
    try {
      connections_->idle = open_connection();
    } catch (const Error&) {
      log::best_effort_failed("kelvane::state", "open idle connection");
    }
  }
  return conn;
}

namespace {

// Free pooled connections kept beyond this are closed: one for each thread
// of the daemon's server, which is the most operations at once.
constexpr std::size_t kPooledConnections = 8;

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  const auto st = fs::status_of(path.native(), true);
  if (!st) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino),
                      static_cast<std::int64_t>(st->st_size),
                      static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec};
}

ConnectionLease LocalState::lease_connection() const {
  std::vector<std::unique_ptr<PooledConnection>> stale;  // closed outside the lock
  const std::optional<FileIdentity> file = file_identity(path_);
  if (connections_) {
    std::lock_guard lock(connections_->mutex);
    while (!connections_->free.empty()) {
      std::unique_ptr<PooledConnection> pooled = std::move(connections_->free.back());
      connections_->free.pop_back();
      // A connection to a file since deleted or replaced would go on
      // writing to the old one.
      if (file && pooled->file() == file) return ConnectionLease(connections_, std::move(pooled));
      stale.push_back(std::move(pooled));
    }
  }
  // The file must be the same one before and after opening, or which one the
  // connection has is not known and it is not kept for another operation.
  sqlite::Connection conn = connect();
  std::optional<FileIdentity> opened = file_identity(path_);
  if (file && opened != file) opened.reset();
  return ConnectionLease(connections_, std::make_unique<PooledConnection>(std::move(conn), opened));
}

ConnectionLease::~ConnectionLease() {
  if (!connection_) return;  // moved from
  connection_->release_statements();
  if (!pool_ || !connection_->file() || !connection_->connection().is_autocommit()) return;
  std::lock_guard lock(pool_->mutex);
  if (pool_->free.size() < kPooledConnections) pool_->free.push_back(std::move(connection_));
}

sqlite::Statement& PooledConnection::statement(std::string_view sql) {
  for (Cached& cached : statements_) {
    if (cached.sql == sql) {
      cached.statement.reset();
      cached.statement.clear_bindings();
      cached.handed_out = true;
      return cached.statement;
    }
  }
  statements_.push_back(Cached{std::string(sql), connection_.prepare(sql), true});
  return statements_.back().statement;
}

void PooledConnection::release_statements() {
  for (Cached& cached : statements_) {
    if (!cached.handed_out) continue;
    cached.statement.reset();
    cached.statement.clear_bindings();
    cached.handed_out = false;
  }
}

namespace {

// Pause between tries of a connection's set-up that SQLite refused at once.
constexpr std::chrono::milliseconds kSetUpRetryPause{2};

// Applies `settings`, waiting for another process's lock as any write does.
// Switching a new database to WAL writes its header from within the read
// that looked at it, and SQLite refuses that step at once, without the
// busy handler, while another process is setting up the same new file; so
// the step is tried again until the busy time-out has passed. Every setting
// is idempotent, so a try that failed part-way is simply made again.
void configure_waiting(sqlite::Connection& conn, const sqlite::ConnectionSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.busy_timeout;
  for (;;) {
    try {
      conn.configure(settings);
      return;
    } catch (const Error& e) {
      const auto* marker = e.find<sqlite::SqliteError>();
      if (marker == nullptr || marker->code != sqlite::kBusy ||
          std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
    }
    std::this_thread::sleep_for(kSetUpRetryPause);
  }
}

}  // namespace

sqlite::Connection LocalState::open_connection() const {
  const auto parent = path_.parent_path();
  if (!parent.empty()) {
    with_context("create " + parent.string(), [&] { fs::create_private_directories(parent); });
  }
  const auto open_context = [&] { return "open sqlite state at " + path_.string(); };
  sqlite::Connection conn = with_context(open_context, [&] {
    sqlite::OpenOptions options;
    options.mode = sqlite::OpenMode::ReadWriteCreate;
    options.accept_uri = true;
    return sqlite::Connection::open(path_, options);
  });
  try {
    // The busy time-out goes first, so that switching the journal to WAL
    // also waits for a writer in another process instead of failing at once.
    conn.execute_batch("PRAGMA busy_timeout = 5000");
    sqlite::ConnectionSettings settings;
    settings.wal = true;
    settings.foreign_keys = true;
    settings.busy_timeout = std::chrono::milliseconds(5000);
    // A process's last close leaves the log for the next process instead of
    // folding it in: that fold syncs the log and the database, which cost a
    // short run more than all its writes; the automatic checkpoints at commit
    // still fold the log in whenever it grows past SQLite's limit.
    settings.checkpoint_on_close = false;
    configure_waiting(conn, settings);
    // State files are not flushed on every commit: in WAL mode NORMAL keeps
    // the database consistent through a crash of the process and only a
    // power loss may drop the latest commits.
    conn.execute_batch("PRAGMA synchronous = NORMAL");
    conn.execute_batch("PRAGMA secure_delete = FAST");
  } catch (const Error& e) {
    // A file that is not a database (or is damaged past its header) shows up
    // at the first statement; say which file it is.
    if (const auto* marker = e.find<sqlite::SqliteError>();
        marker != nullptr && (marker->code == sqlite::kNotADatabase || marker->code == sqlite::kCorrupt)) {
      throw Error(e).context(open_context());
    }
    throw;
  }
  return conn;
}

void LocalState::migrate() const {
  auto conn = connect();
  conn.execute_batch(kSchema);
  migrate_session_search(conn);
  bool has_session_id = false;
  {
    auto stmt = conn.prepare("PRAGMA table_info(daemon_runs)");
    while (stmt.step()) {
      if (stmt.column_text(1) == "session_id") {
        has_session_id = true;
        break;
      }
    }
  }
  if (!has_session_id) conn.execute_batch("ALTER TABLE daemon_runs ADD COLUMN session_id TEXT");
}

void LocalState::optimize() const {
  auto conn = connect();
  conn.execute_batch("PRAGMA incremental_vacuum;\nPRAGMA optimize;");
}

}  // namespace kelvane::state
