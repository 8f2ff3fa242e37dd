#include "state/local_state.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "state/state_detail.hpp"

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
struct LocalState::IdleConnection {
  std::mutex mutex;
  std::optional<sqlite::Connection> connection;
};

LocalState::LocalState(std::filesystem::path path)
    : path_(std::move(path)), idle_(std::make_shared<IdleConnection>()) {}

LocalState LocalState::open(std::filesystem::path path) {
  LocalState state(std::move(path));
  state.migrate();
  return state;
}

sqlite::Connection LocalState::connect() const {
  sqlite::Connection conn = open_connection();
  // SQLite checkpoints the write-ahead log into the database file, syncs it
  // and deletes the log whenever the last connection to a database closes;
  // with a connection per operation that is every operation, and on a large
  // index it costs far more than the write itself. The idle connection keeps
  // this process's operations from ever being the last; the log stays
  // bounded by SQLite's automatic checkpoints at commit, which nothing here
  // holds back since the idle connection never reads. It is opened once the
  // database has opened and configured well, and a failure to open it only
  // leaves the close-time checkpoints in place.
  if (!idle_) return conn;  // a moved-from handle
  std::lock_guard lock(idle_->mutex);
  if (!idle_->connection) {
    try {
      idle_->connection = open_connection();
    } catch (const Error&) {
    }
  }
  return conn;
}

sqlite::Connection LocalState::open_connection() const {
  const auto parent = path_.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw Error(ec.message(), OsErrorMarker(ec.value())).context("create " + parent.string());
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
    conn.configure(settings);
    // State files are not flushed on every commit: in WAL mode NORMAL keeps
    // the database consistent through a crash of the process and only a
    // power loss may drop the latest commits.
    conn.execute_batch("PRAGMA synchronous = NORMAL");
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
