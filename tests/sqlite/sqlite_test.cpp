/*
 * Runs a C++ layer over SQLite against real database files. The usual path is to open a
 * connection, configure it, prepare a statement, bind its parameters, step it and read columns.
 * Two connections to the same file are used where locking or visibility matters. Failures arrive
 * as an Error that carries a SqliteError marker, which a helper pulls out so that tests can
 * compare codes. SQL text composed by the compiler is checked with static assertions.
 */
#include "sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvane::sqlite {
namespace {

using namespace std::chrono_literals;

// Connections are locals of the test body, so they are destroyed before the fixture's directory
// member.
class SqliteTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.path() / "state.sqlite"; }

  // Opening and configuring are separate steps. Tests that need a different open mode, or an
  // unconfigured connection, call Connection::open themselves.
  Connection connect(std::chrono::milliseconds busy_timeout = 5000ms) {
    Connection c = Connection::open(db_path());
    c.configure({.busy_timeout = busy_timeout});
    return c;
  }

  // Takes a whole query, not just a table name, and returns the first column of its first row.
  std::int64_t count(Connection& c, const char* table_sql) {
    Statement s = c.prepare(table_sql);
    EXPECT_TRUE(s.step());
    return s.column_int64(0);
  }

  testing::TempDir dir_;
};

// Runs `f` and returns the SQLite marker of the error it throws.
template <class F>
SqliteError sqlite_error_of(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    // The text is stored before the marker is looked up. If nothing is thrown, the caller's string
    // keeps its old value, which matters where one string serves several calls.
    if (message != nullptr) *message = e.full_text();
    if (const auto* m = e.find<SqliteError>()) return *m;
    // ADD_FAILURE records the failure but does not leave the function, so a value still has to be
    // returned. The -1 codes also make the caller's comparison fail.
    ADD_FAILURE() << "error without SqliteError marker: " << e.full_text();
    return SqliteError(-1, -1);
  }
  ADD_FAILURE() << "no error thrown";
  return SqliteError(-1, -1);
}

TEST_F(SqliteTest, OpenConfiguresWalForeignKeysAndBusyTimeout) {
  Connection c = connect(1234ms);
  EXPECT_TRUE(std::filesystem::exists(db_path()));

  // Depending on the type, either text or number is compared, and the other field is filler.
  struct Case {
    const char* pragma;
    ColumnType type;
    std::string text;
    std::int64_t number;
  };
  const Case cases[] = {
      {"PRAGMA journal_mode", ColumnType::Text, "wal", 0},
      {"PRAGMA foreign_keys", ColumnType::Integer, "", 1},
      {"PRAGMA busy_timeout", ColumnType::Integer, "", 1234},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pragma);
    Statement s = c.prepare(k.pragma);
    ASSERT_TRUE(s.step());
    // The type is checked first because a typed getter throws when the column holds another
    // storage class.
    ASSERT_EQ(s.column_type(0), k.type);
    if (k.type == ColumnType::Text) {
      EXPECT_EQ(s.column_text(0), k.text);
    } else {
      EXPECT_EQ(s.column_int64(0), k.number);
    }
  }
}

TEST_F(SqliteTest, ForeignKeysAreEnforced) {
  Connection c = connect();
  c.execute_batch(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id));");
  Statement insert = c.prepare("INSERT INTO child (parent_id) VALUES (?1)");
  // No parent row exists, so the value 42 breaks the reference. SQLite ignores such references
  // unless enforcement is switched on for the connection.
  insert.bind(1, 42);
  EXPECT_EQ(sqlite_error_of([&] { insert.run(); }).code, kConstraint);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM child"), 0);
}

TEST_F(SqliteTest, BindsAndReadsEveryType) {
  Connection c = connect();
  c.execute_batch("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT, oi INTEGER, os TEXT)");
  Statement insert = c.prepare("INSERT INTO t (i, r, s, b, n, oi, os) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  const std::vector<std::byte> blob = {std::byte{0}, std::byte{0xff}, std::byte{0x10}};
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The six bytes are "a", zero, "b", a space and a two-byte letter.
  const std::string text_with_nul("a\0b \xc3\xa9", 6);
  // The smallest 64-bit value would be damaged if the number passed through a narrower type on the
  // way.
  insert.bind(1, std::numeric_limits<std::int64_t>::min());
  insert.bind(2, 2.5);
  insert.bind(3, text_with_nul);
  insert.bind_blob(4, blob);
  insert.bind_null(5);
  insert.bind(6, std::optional<std::int64_t>(7));
  // An empty optional binds NULL, while the filled one above binds its value.
  insert.bind(7, std::optional<std::string>());
  insert.run();
  EXPECT_EQ(c.changes(), 1);
  EXPECT_EQ(c.last_insert_rowid(), 1);

  // Parameters are numbered from 1 but columns from 0, so parameter 3 comes back as column 2.
  Statement select = c.prepare("SELECT i, r, s, b, n, oi, os FROM t");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_name(2), "s");
  EXPECT_EQ(select.column_int64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(select.column_type(1), ColumnType::Real);
  EXPECT_EQ(select.column_text(2), text_with_nul);
  EXPECT_EQ(select.column_blob(3), blob);
  EXPECT_TRUE(select.column_is_null(4));
  EXPECT_EQ(select.column_optional_text(4), std::nullopt);
  EXPECT_EQ(select.column_int64(5), 7);
  EXPECT_EQ(select.column_optional_text(6), std::nullopt);
  EXPECT_FALSE(select.step());
}

// SQLite binds NULL when it gets a null data pointer, and an empty range may have one. The wrapper
// must keep the two apart.
TEST_F(SqliteTest, EmptyBlobStaysABlobNotNull) {
  Connection c = connect();
  Statement s = c.prepare("SELECT ?1");
  s.bind_blob(1, {});
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_type(0), ColumnType::Blob);
  EXPECT_TRUE(s.column_blob(0).empty());
}

// SQLite's own column functions would convert, for example turning 3 into "3". These getters throw
// instead and name the column by index and alias. An index past the last column is a range error,
// not a mismatch.
TEST_F(SqliteTest, TypedGettersRefuseOtherStorageClasses) {
  Connection c = connect();
  Statement s = c.prepare("SELECT NULL AS title, 'x' AS name, 3 AS n");
  ASSERT_TRUE(s.step());
  std::string message;
  EXPECT_EQ(sqlite_error_of([&] { (void)s.column_text(0); }, &message).code, kMismatch);
  EXPECT_EQ(message, "column 0 (title) holds null, expected text");
  EXPECT_EQ(sqlite_error_of([&] { (void)s.column_int64(1); }, &message).code, kMismatch);
  EXPECT_EQ(message, "column 1 (name) holds text, expected integer");
  EXPECT_EQ(sqlite_error_of([&] { (void)s.column_text(2); }).code, kMismatch);
  EXPECT_EQ(sqlite_error_of([&] { (void)s.column_int64(3); }).code, kRange);
}

TEST_F(SqliteTest, ResetRunsAStatementAgainWithNewBindings) {
  Connection c = connect();
  c.execute_batch("CREATE TABLE t (v TEXT NOT NULL)");
  Statement insert = c.prepare("INSERT INTO t (v) VALUES (?1)");
  for (const char* v : {"a", "b", "c"}) {
    // SQLite refuses new bindings on a statement that has run and was not reset. On the first pass
    // the reset has no effect.
    insert.reset();
    insert.bind(1, v);
    insert.run();
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 3);
  insert.reset();
  // A reset keeps the old bindings, so "c" would be inserted again. After clearing, the parameter
  // is NULL and the NOT NULL column rejects it.
  insert.clear_bindings();
  EXPECT_EQ(sqlite_error_of([&] { insert.run(); }).code, kConstraint);
  // A parameter number the statement does not have.
  EXPECT_EQ(sqlite_error_of([&] { insert.bind(2, 1); }).code, kRange);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessageAndCodes) {
  Connection c = connect();
  c.execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY)");
  std::string message;
  // The missing table is found while the statement is prepared, before any step.
  EXPECT_EQ(sqlite_error_of([&] { c.prepare("SELECT * FROM missing"); }, &message).code, kError);
  EXPECT_EQ(message, "no such table: missing");

  c.execute_batch("INSERT INTO t (k) VALUES ('x')");
  const SqliteError dup =
      sqlite_error_of([&] { c.execute_batch("INSERT INTO t (k) VALUES ('x')"); }, &message);
  EXPECT_EQ(dup.code, kConstraint);
  // The extended code holds the primary code in its low byte and the detail above it: 1555 is 6 *
  // 256 + 19.
  EXPECT_NE(dup.extended_code, dup.code);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_EQ(message, "UNIQUE constraint failed: t.k");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Connection c = connect();
  c.execute_batch("CREATE TABLE t (v INTEGER)");
  try {
    // The exception leaves this scope without a commit, so the destructor rolls back before the
    // handler is entered.
    Transaction tx(c, TransactionKind::Immediate);
    c.execute_batch("INSERT INTO t (v) VALUES (1)");
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  // Autocommit is on again, which shows that no transaction was left open on the connection.
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 0);

  {
    Transaction tx(c);
    c.execute_batch("INSERT INTO t (v) VALUES (2)");
    tx.rollback();
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 0);

  {
    Transaction tx(c);
    c.execute_batch("INSERT INTO t (v) VALUES (3)");
    tx.commit();
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 1);
  // A second connection sees just committed data, so this proves more than the first connection
  // reading its own write.
  Connection other = connect();
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(SqliteTest, WriterWaitsForTheLockThenFailsBusy) {
  Connection holder = connect();
  holder.execute_batch("CREATE TABLE t (v INTEGER)");
  // An immediate transaction takes the write lock when it begins, not at its first write.
  Transaction held(holder, TransactionKind::Immediate);

  // The short timeout keeps the test quick. The check on elapsed time accepts 80 ms and more,
  // which leaves 20 ms of slack for timing.
  Connection waiter = connect(100ms);
  const auto start = std::chrono::steady_clock::now();
  std::string message;
  const SqliteError e = sqlite_error_of(
      [&] {
        // Beginning already needs the lock, so the error comes from this line and the commit is
        // not reached.
        Transaction tx(waiter, TransactionKind::Immediate);
        tx.commit();
      },
      &message);
  EXPECT_EQ(e.code, kBusy);
  EXPECT_EQ(message, "database is locked");
  // It waited for the lock rather than failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  // WAL lets readers read while the writer holds its lock.
  EXPECT_EQ(count(waiter, "SELECT COUNT(*) FROM t"), 0);
}

TEST_F(SqliteTest, WriterGetsTheLockWhenReleasedWithinTheBusyTimeout) {
  Connection holder = connect();
  holder.execute_batch("CREATE TABLE t (v INTEGER)");
  // Held by pointer and committed from the other thread. The main thread leaves the holder alone
  // from then on and works through its own connection.
  auto held = std::make_unique<Transaction>(holder, TransactionKind::Immediate);
  holder.execute_batch("INSERT INTO t (v) VALUES (1)");

  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held->commit();
  });
  // The lock is released after about 50 ms, far inside this timeout, so the insert waits and then
  // succeeds.
  Connection waiter = connect(5000ms);
  waiter.execute_batch("INSERT INTO t (v) VALUES (2)");
  // A thread object must be joined before it is destroyed, or the program is terminated. Joining
  // also ends the use of the captured transaction.
  releaser.join();
  EXPECT_EQ(count(waiter, "SELECT COUNT(*) FROM t"), 2);
}

TEST_F(SqliteTest, Fts5IsAvailable) {
  Connection c = connect();
  // FTS5 is an optional part of SQLite, so creating the table fails if the library was built
  // without it. UNINDEXED columns are stored but not searched.
  c.execute_batch(
      "CREATE VIRTUAL TABLE IF NOT EXISTS docs USING fts5(session_id UNINDEXED, kind UNINDEXED, content)");
  Statement insert = c.prepare("INSERT INTO docs (rowid, session_id, kind, content) VALUES (?1, ?2, ?3, ?4)");
  const struct {
    std::int64_t rowid;
    const char* content;
  } rows[] = {{10, "the quick brown fox"}, {11, "lazy dogs sleep"}, {12, "quicksilver moves"}};
  for (const auto& r : rows) {
    insert.reset();
    insert.bind(1, r.rowid);
    insert.bind(2, "s1");
    insert.bind(3, "user_message");
    insert.bind(4, r.content);
    insert.run();
  }
  Statement search = c.prepare("SELECT rowid FROM docs WHERE docs MATCH ?1 ORDER BY rowid");
  // The quoted word with a star is a prefix search, so it finds "quick" in row 10 and
  // "quicksilver" in row 12.
  search.bind(1, "\"quick\"*");
  std::vector<std::int64_t> found;
  while (search.step()) found.push_back(search.column_int64(0));
  EXPECT_EQ(found, (std::vector<std::int64_t>{10, 12}));
}

TEST_F(SqliteTest, ForeignFileFailsWithNotADatabase) {
  {
    // The inner scope closes the stream, so the text is on disk before SQLite opens the file. It
    // must not be empty, because SQLite takes an empty file for a new database.
    std::ofstream out(db_path(), std::ios::binary);
    for (int i = 0; i < 64; ++i) out << "this is not a database file, only text. ";
  }
  Connection c = Connection::open(db_path());
  std::string message;
  // SQLite does not read the file header while opening, so the failure shows up at the first real
  // access, here in configure.
  EXPECT_EQ(sqlite_error_of([&] { c.configure(); }, &message).code, kNotADatabase);
  EXPECT_EQ(message, "file is not a database");
}

TEST_F(SqliteTest, OpenFailures) {
  // A directory that does not exist cannot hold a new file.
  std::string message;
  EXPECT_EQ(sqlite_error_of([&] { Connection::open(dir_.path() / "missing" / "x.sqlite"); }, &message).code,
            kCantOpen);
  EXPECT_EQ(message, "unable to open database file");
  // The default mode creates a missing file, while ReadWrite needs one that exists.
  EXPECT_EQ(sqlite_error_of([&] {
              Connection::open(dir_.path() / "absent.sqlite", {.mode = OpenMode::ReadWrite});
            }).code,
            kCantOpen);

  try {
    // The length of 3 keeps the zero byte in the path. SQLite takes paths as C strings and would
    // see just "a", so the wrapper has to refuse it.
    Connection::open(std::string("a\0b", 3));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full_text(), "nul byte found in provided data");
  }
}

TEST_F(SqliteTest, ReadOnlyConnectionRefusesWrites) {
  // The temporary connection is gone at the end of this statement, leaving an existing file, which
  // read-only mode needs.
  connect().execute_batch("CREATE TABLE t (v INTEGER)");
  Connection ro = Connection::open(db_path(), {.mode = OpenMode::ReadOnly});
  // Setting the journal mode can write to the database file, so the WAL option is off here.
  ro.configure({.wal = false});
  EXPECT_EQ(sqlite_error_of([&] { ro.execute_batch("INSERT INTO t (v) VALUES (1)"); }).code, kReadOnly);
}

TEST_F(SqliteTest, ConnectionsAndStatementsMove) {
  Connection a = connect();
  Connection b = std::move(a);
  // The statement is prepared on the moved-to connection and then moved itself before its first
  // step, so both handles must survive the transfer.
  Statement s = b.prepare("SELECT 1");
  Statement t = std::move(s);
  ASSERT_TRUE(t.step());
  EXPECT_EQ(t.column_int64(0), 1);
}

// Statement texts are composed while compiling, so these are checked there.
static constexpr auto kFixedColumns = FixedSql("a, b");
static_assert(("INSERT INTO t (" + kFixedColumns + ") VALUES (" + numbered_parameters<2>() + ")").view() ==
              "INSERT INTO t (a, b) VALUES (?1, ?2)");
static_assert((kFixedColumns + "" + FixedSql(", c")).view() == "a, b, c");
// With no parameters the list is empty, without a stray separator.
static_assert(FixedSql("").view().empty() && numbered_parameters<0>().view().empty());
static_assert(numbered_parameters<1>().view() == "?1");
static_assert(numbered_parameters<9>().view() == "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9");
// From 10 on a number takes two digits, so the length is no longer a fixed amount per entry: 9 * 2
// + 2 * 3 characters plus ten separators of 2 make 44.
static_assert(numbered_parameters<11>().view() == "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11");

TEST_F(SqliteTest, FixedSqlPreparesAsItsText) {
  Connection c = connect();
  c.execute_batch("CREATE TABLE t (a TEXT, b INTEGER)");
  // The composed text goes straight to prepare. Parameter order follows the column list, so 1 is
  // column a and 2 is column b.
  Statement insert =
      c.prepare("INSERT INTO t (" + kFixedColumns + ") VALUES (" + numbered_parameters<2>() + ")");
  insert.bind(1, "x");
  insert.bind(2, 7);
  insert.run();
  Statement select = c.prepare("SELECT " + kFixedColumns + " FROM t");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_text(0), "x");
  EXPECT_EQ(select.column_int64(1), 7);
}

}  // namespace
}  // namespace kelvane::sqlite
