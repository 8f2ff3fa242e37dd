#pragma once
// A thin RAII layer over the system SQLite. Every statement is fixed text
// prepared once and given its values through numbered parameters ("?1",
// "?2", ...); nothing here builds SQL from values.
//
// Thread-safety: connections are opened without SQLite's per-connection
// mutex, so a `Connection` and its `Statement`s belong to one thread at a
// time. Separate connections may be used from separate threads and
// processes at once; SQLite's file locks serialise writers.
//
// Errors: every failed SQLite call throws `kelvane::Error` whose message is
// SQLite's own text ("database is locked", "file is not a database") and
// which carries a `sqlite::SqliteError` marker with the result codes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvane::sqlite {

/// Primary SQLite result codes callers commonly test for (same numbers as
/// SQLite's SQLITE_* constants).
inline constexpr int kError = 1;
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kReadOnly = 8;
inline constexpr int kCorrupt = 11;
inline constexpr int kCantOpen = 14;
inline constexpr int kConstraint = 19;
inline constexpr int kMismatch = 20;
inline constexpr int kRange = 25;
inline constexpr int kNotADatabase = 26;

/// Marker on every error that comes from SQLite.
struct SqliteError : ErrorMarker {
  SqliteError(int primary, int extended) : code(primary), extended_code(extended) {}
  /// The primary result code (`kBusy`, `kCorrupt`, `kNotADatabase`, ...).
  int code;
  /// The extended result code (for example SQLITE_CONSTRAINT_UNIQUE).
  int extended_code;
};

enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };

struct OpenOptions {
  OpenMode mode = OpenMode::ReadWriteCreate;
  /// Accept "file:" URI names (SQLITE_OPEN_URI).
  bool accept_uri = true;
};

/// Per-connection settings, applied by `Connection::configure` in this order.
struct ConnectionSettings {
  /// Set journal_mode to WAL (a property of the database file once set).
  bool wal = true;
  bool foreign_keys = true;
  /// How long a statement waits for another connection's lock before it
  /// fails with `kBusy`.
  std::chrono::milliseconds busy_timeout{5000};
  /// Whether closing the database's last connection folds the write-ahead
  /// log into the database file (syncing both) and deletes it. Without, the
  /// log stays for the next connection, and the automatic checkpoints at
  /// commit keep it bounded.
  bool checkpoint_on_close = true;
};

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement;

class Connection {
 public:
  /// Opens the database file at `path` (no settings applied yet). Fails with
  /// SQLite's error, or when `path` contains a NUL character.
  static Connection open(const std::filesystem::path& path, const OpenOptions& options = {});

  /// Applies `settings` in order: journal_mode, foreign_keys, busy_timeout,
  /// checkpoint_on_close.
  /// A file that is not a database fails here with `kNotADatabase`.
  void configure(const ConnectionSettings& settings = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  /// Closes the connection; statements still alive are finalised with it.
  ~Connection();

  /// Prepares one statement from fixed SQL text.
  Statement prepare(std::string_view sql);

  /// Runs a fixed script of one or more statements (schema, pragmas). Rows
  /// they return are ignored. Statements before a failing one stay done.
  void execute_batch(std::string_view sql);

  /// Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  /// Row id of the most recent successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  /// False while a transaction is open.
  bool is_autocommit() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  friend class Statement;
  friend class Transaction;

  sqlite3* db_ = nullptr;
};

/// One prepared statement. Parameters are numbered from 1 ("?1" is index 1);
/// result columns are numbered from 0. Must not outlive its `Connection`.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, double value);
  /// Text is copied; it should be UTF-8.
  void bind(int index, std::string_view text);
  /// Text is not copied (for long texts): it must stay alive and unchanged
  /// until the statement has run with it and its bindings are cleared.
  void bind_unowned(int index, std::string_view text);
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, std::nullopt_t) { bind_null(index); }
  template <class T>
  void bind(int index, const std::optional<T>& value);
  void bind_blob(int index, std::span<const std::byte> bytes);
  void bind_null(int index);

  /// Advances to the next row: true when a row is ready, false when the
  /// statement has finished.
  [[nodiscard]] bool step();
  /// Steps until the statement finishes, ignoring any rows.
  void run();
  /// Makes the statement ready to run again; bindings are kept.
  void reset();
  /// Sets every parameter back to NULL.
  void clear_bindings();

  std::string column_name(int column) const;
  ColumnType column_type(int column) const;
  bool column_is_null(int column) const { return column_type(column) == ColumnType::Null; }

  // Typed getters. Each accepts only its own storage class; any other, NULL
  // included, is an error. The optional form maps NULL to absent.
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  std::vector<std::byte> column_blob(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  friend class Connection;
  void check_bind(int rc) const;
  [[noreturn]] void wrong_type(int column, const char* expected) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

/// Statement text fixed while compiling: made only from string literals and
/// joined with `+` in constant expressions, so that a list written once (a
/// table's columns) can be spelled into every statement that needs it while
/// no statement text can take in a value. `N` counts its characters.
template <std::size_t N>
class FixedSql {
 public:
  /// From a string literal.
  consteval FixedSql(const char (&text)[N + 1]) {
    for (std::size_t i = 0; i < N; ++i) chars_[i] = text[i];
  }

  constexpr std::string_view view() const { return std::string_view(chars_, N); }
  constexpr operator std::string_view() const { return view(); }

  template <std::size_t M>
  consteval FixedSql<N + M> operator+(const FixedSql<M>& tail) const {
    FixedSql<N + M> out;
    for (std::size_t i = 0; i < N; ++i) out.chars_[i] = chars_[i];
    for (std::size_t i = 0; i < M; ++i) out.chars_[N + i] = tail.chars_[i];
    return out;
  }
  template <std::size_t M>
  consteval FixedSql<N + M - 1> operator+(const char (&tail)[M]) const {
    return *this + FixedSql<M - 1>(tail);
  }

 private:
  consteval FixedSql() = default;
  template <std::size_t>
  friend class FixedSql;
  template <std::size_t Count>
  friend consteval auto numbered_parameters();

  char chars_[N + 1] = {};
};

template <std::size_t M>
FixedSql(const char (&)[M]) -> FixedSql<M - 1>;

template <std::size_t M, std::size_t N>
consteval FixedSql<M - 1 + N> operator+(const char (&head)[M], const FixedSql<N>& tail) {
  return FixedSql<M - 1>(head) + tail;
}

namespace detail {
// constexpr, not consteval: clang 14 refuses these calls with a parameter
// of the consteval function that makes them.
constexpr std::size_t decimal_digits(std::size_t n) { return n < 10 ? 1 : 1 + decimal_digits(n / 10); }
constexpr std::size_t numbered_parameters_length(std::size_t count) {
  std::size_t length = 0;
  for (std::size_t k = 1; k <= count; ++k) length += (k > 1 ? 2 : 0) + 1 + decimal_digits(k);
  return length;
}
}  // namespace detail

/// "?1, ?2, ..., ?<Count>": the parameters of a row of `Count` values.
template <std::size_t Count>
consteval auto numbered_parameters() {
  FixedSql<detail::numbered_parameters_length(Count)> out;
  std::size_t pos = 0;
  for (std::size_t k = 1; k <= Count; ++k) {
    if (k > 1) {
      out.chars_[pos++] = ',';
      out.chars_[pos++] = ' ';
    }
    out.chars_[pos++] = '?';
    const std::size_t digits = detail::decimal_digits(k);
    for (std::size_t d = 0, n = k; d < digits; ++d, n /= 10)
      out.chars_[pos + digits - 1 - d] = char('0' + n % 10);
    pos += digits;
  }
  return out;
}

enum class TransactionKind { Deferred, Immediate, Exclusive };

/// BEGIN on construction; ROLLBACK on destruction unless `commit` ran.
class Transaction {
 public:
  explicit Transaction(Connection& connection, TransactionKind kind = TransactionKind::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback();

 private:
  Connection* connection_;
  bool open_ = true;
};

// --- Inline implementations ---

template <class T>
void Statement::bind(int index, const std::optional<T>& value) {
  if (value) {
    bind(index, *value);
  } else {
    bind_null(index);
  }
}

}  // namespace kelvane::sqlite
