/*
 * Wraps SQLite's C handles in owning types and turns failing result codes into thrown errors. A
 * Connection prepares Statements, which keep its raw handle so that they can read its error
 * message. A Statement is bound, stepped, read through column getters that check the current row's
 * storage class, then reset before it is bound again. A Transaction sends its BEGIN, COMMIT and
 * ROLLBACK through a pointer to the Connection object, which must therefore outlive it and not be
 * moved from meanwhile.
 */
#include "sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <string>
#include <utility>

namespace kelvane::sqlite {

// The header repeats these numbers so that its users need not include sqlite3.h; a mismatch with
// the library's constants stops the build here.
static_assert(kError == SQLITE_ERROR && kBusy == SQLITE_BUSY && kLocked == SQLITE_LOCKED &&
              kReadOnly == SQLITE_READONLY && kCorrupt == SQLITE_CORRUPT && kCantOpen == SQLITE_CANTOPEN &&
              kConstraint == SQLITE_CONSTRAINT && kMismatch == SQLITE_MISMATCH && kRange == SQLITE_RANGE &&
              kNotADatabase == SQLITE_NOTADB);

namespace {

/// The error for result code `rc`, with the connection's message when it
/// has one for this failure.
Error sqlite_error(sqlite3* db, int rc) {
  std::string message;
  // The connection's message describes its latest failure, so it is used just when its code
  // matches `rc`; otherwise the generic text for `rc` stands in. A null `db` takes that path too.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    message = sqlite3_errmsg(db);
  } else {
    message = sqlite3_errstr(rc);
  }
  // The low byte of an extended code is its primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff
  // is 19, `kConstraint`.
  return Error(std::move(message), SqliteError(rc & 0xff, rc));
}

// For calls whose one success code is SQLITE_OK. `step` cannot use it, since SQLITE_ROW and
// SQLITE_DONE would count as failures.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw sqlite_error(db, rc);
}

int open_flags(const OpenOptions& options) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (options.mode) {
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  if (options.accept_uri) flags |= SQLITE_OPEN_URI;
  return flags;
}

const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "integer";
    case ColumnType::Real:
      return "real";
    case ColumnType::Text:
      return "text";
    case ColumnType::Blob:
      return "blob";
    case ColumnType::Null:
      return "null";
  }
  return "unknown";
}

}  // namespace

// --- Connection ---

Connection Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  const std::string& name = path.native();
  // `c_str()` would end at an embedded NUL, and SQLite would open a different, shorter name.
  if (name.find('\0') != std::string::npos) throw Error("nul byte found in provided data");
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, open_flags(options), nullptr);
  if (rc != SQLITE_OK) {
    // Built before the close, because the message is read from the handle.
    Error error = sqlite_error(db, rc);
    sqlite3_close_v2(db);  // a failed open still hands back a handle to free
    throw error;
  }
  // From here on calls return extended codes, which `sqlite_error` compares with the connection's
  // own and splits into primary and extended.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// With `wal` false the journal mode is left as the file has it; no other mode is set.
void Connection::configure(const ConnectionSettings& settings) {
  if (settings.wal) {
    // journal_mode answers with a row naming the resulting mode.
    prepare("PRAGMA journal_mode = WAL").run();
  }
  execute_batch(settings.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  const auto ms = settings.busy_timeout.count();
  // SQLite takes an int, so the count is clamped: -5 becomes 0, which means no waiting, and
  // 3000000000 becomes INT_MAX.
  check(db_, sqlite3_busy_timeout(db_, ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms)));
  // SQLite's switch is the negative of ours: it turns the checkpoint off, so `checkpoint_on_close`
  // true passes 0.
  check(db_, sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, settings.checkpoint_on_close ? 0 : 1,
                               nullptr));
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close until statements still alive are finalised.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Statement Connection::prepare(std::string_view sql) {
  // The length goes to SQLite as an int; a larger size could turn negative, which SQLite takes as
  // "read up to the NUL".
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw Error("statement text too long");
  sqlite3_stmt* stmt = nullptr;
  check(db_, sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr));
  // Empty text or a lone comment compiles without error but yields no statement, so `check` alone
  // would let a null handle through.
  if (stmt == nullptr) throw Error("statement text holds no statement", SqliteError(kMismatch, kMismatch));
  return Statement(db_, stmt);
}

void Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The text is copied before SQLite's buffer is freed; freeing a null message does nothing.
    std::string what = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw Error(std::move(what), SqliteError(rc & 0xff, rc));
  }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// --- Statement ---

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalising a null handle is a no-op, so assigning to a moved-from statement works, as does
// destroying one.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check_bind(int rc) const { check(db_, rc); }

void Statement::bind(int index, std::int64_t value) { check_bind(sqlite3_bind_int64(stmt_, index, value)); }

void Statement::bind(int index, double value) { check_bind(sqlite3_bind_double(stmt_, index, value)); }

void Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's buffer may go at
  // once.
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind_unowned(int index, std::string_view text) {
  // A null pointer would bind NULL instead of an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A null pointer would bind NULL instead of an empty blob.
  static const std::byte kEmpty{};
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

void Statement::bind_null(int index) { check_bind(sqlite3_bind_null(stmt_, index)); }

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset, since later calls on the connection may replace its message.
  Error error = sqlite_error(db_, rc);
  // Leave the statement reusable after a failure (a busy wait can be retried).
  sqlite3_reset(stmt_);
  throw error;
}

// Leaves the statement stepped to its end: call `reset` before binding new values, or SQLite
// refuses the bind.
void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The code returned repeats the last step's outcome, already reported.
  sqlite3_reset(stmt_);
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

ColumnType Statement::column_type(int column) const {
  // The data count is 0 when no row is ready, so a getter called before `step` returns true, or
  // after it returns false, throws `kRange` for any index.
  if (column < 0 || column >= sqlite3_data_count(stmt_)) {
    throw Error("column index " + std::to_string(column) + " out of range", SqliteError(kRange, kRange));
  }
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

// Reads as "column 0 (id) holds null, expected integer".
void Statement::wrong_type(int column, const char* expected) const {
  throw Error("column " + std::to_string(column) + " (" + column_name(column) + ") holds " +
                  type_name(column_type(column)) + ", expected " + expected,
              SqliteError(kMismatch, kMismatch));
}

// Checking the type first keeps SQLite from converting silently, for example NULL to 0.
std::int64_t Statement::column_int64(int column) const {
  if (column_type(column) != ColumnType::Integer) wrong_type(column, "integer");
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
  if (column_type(column) != ColumnType::Text) wrong_type(column, "text");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked for after the text pointer, so that the byte count belongs to the UTF-8 form just
  // fetched. Using it also keeps embedded NULs.
  const int size = sqlite3_column_bytes(stmt_, column);
  return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::vector<std::byte> Statement::column_blob(int column) const {
  if (column_type(column) != ColumnType::Blob) wrong_type(column, "blob");
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob.
  if (data == nullptr) return {};
  return std::vector<std::byte>(data, data + size);
}

// NULL alone maps to absent; an integer, real or blob still throws from `column_text`.
std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

// --- Transaction ---

Transaction::Transaction(Connection& connection, TransactionKind kind) : connection_(&connection) {
  // If BEGIN throws, the constructor has not finished, so the destructor does not run and nothing
  // is rolled back.
  switch (kind) {
    case TransactionKind::Deferred:
      connection.execute_batch("BEGIN DEFERRED");
      break;
    case TransactionKind::Immediate:
      connection.execute_batch("BEGIN IMMEDIATE");
      break;
    case TransactionKind::Exclusive:
      connection.execute_batch("BEGIN EXCLUSIVE");
      break;
  }
}

Transaction::~Transaction() {
  // Some errors (a full disk, an interrupt) end the transaction inside
  // SQLite already; rolling back then would only fail.
  if (open_ && !connection_->is_autocommit()) {
    // Calls SQLite directly and ignores the result, because `execute_batch` throws and a
    // destructor must not.
    sqlite3_exec(connection_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  // If COMMIT throws, for example on a busy database, `open_` stays true: the caller may try
  // again, or the destructor rolls back.
  connection_->execute_batch("COMMIT");
  open_ = false;
}

void Transaction::rollback() {
  // Cleared first, so that a ROLLBACK that throws is not repeated by the destructor.
  open_ = false;
  if (!connection_->is_autocommit()) connection_->execute_batch("ROLLBACK");
}

}  // namespace kelvane::sqlite
