/*
 * Exercises the state handle from first open to use by several processes: creating and migrating
 * the schema, the errors for paths and files it cannot use, stored times, and writers that compete
 * for the lock. The later tests follow the write-ahead log, which keeps committed entries after
 * the last connection closes and carries them to other handles and processes. Process tests run
 * this same binary again or fork it, and learn the outcome from the exit status, since a failed
 * expectation in a child would not reach the parent.
 */
#include "state/local_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "sqlite/sqlite.hpp"
#include "state/memory_store.hpp"
#include "state/run_store.hpp"
#include "state/session_index.hpp"
#include "state_fixture.hpp"

namespace kelvane::state {
namespace {

using std::chrono::nanoseconds;

// The fixture's handle was opened on a path whose data directory it had to make itself.
TEST_F(StateTest, NewCreatesDirectoriesFileAndEverySchemaObject) {
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "state.sqlite"));
  for (const char* name :
       {"sessions", "session_events", "session_events_fts", "memory_entries", "memory_suggestions",
        "memory_suggestions_pending_dedup", "skill_suggestions", "skill_suggestions_pending_dedup",
        "daemon_runs", "daemon_run_events", "daemon_jobs", "agentic_artifacts"}) {
    SCOPED_TRACE(name);
    auto conn = state_.connect();
    auto stmt = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1");
    stmt.bind(1, name);
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_int64(0), 1);
  }
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  // SQLite keeps the journal mode in the file, but foreign keys and the busy timeout belong to a
  // connection, so they have to be set on each one opened.
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count("PRAGMA busy_timeout"), 5000);
}

TEST_F(StateTest, SecondOpenChangesNothing) {
  state_.runs().create_run("p", "/w");
  // The SQL of all schema objects joined into one text, so an object added, dropped or altered by
  // the second open would show.
  const auto schema = text("SELECT group_concat(sql, ';') FROM sqlite_master");
  LocalState again = LocalState::open(state_.path());
  EXPECT_EQ(text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(again.runs().list_runs(10).size(), 1u);
}

TEST(LocalStateMigration, AddsSessionIdToOldRunsTableOnce) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.sqlite";
  {
    // A plain connection, which runs no migration, so the table really starts without session_id.
    // The block closes it before the handle opens the file.
    auto conn = sqlite::Connection::open(path);
    conn.execute_batch(
        "CREATE TABLE daemon_runs (id TEXT PRIMARY KEY, prompt TEXT NOT NULL, cwd TEXT NOT NULL, status TEXT "
        "NOT "
        "NULL, output TEXT, error TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO daemon_runs VALUES ('run_old', 'p', '/w', 'queued', NULL, NULL, "
        "'2025-03-04T05:06:07+00:00', '2025-03-04T05:06:07+00:00');");
  }
  LocalState state = LocalState::open(path);
  // Open has already added the column. Running the migration again must notice that, because
  // SQLite refuses to add a column whose name exists.
  state.migrate();
  auto conn = state.connect();
  auto stmt = conn.prepare("SELECT COUNT(*) FROM pragma_table_info('daemon_runs') WHERE name = 'session_id'");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_int64(0), 1);
  const auto run = state.runs().get_run("run_old");
  ASSERT_TRUE(run);
  // Rows from before the migration hold NULL in the new column, which reads as no session.
  EXPECT_EQ(run->session_id, std::nullopt);
  EXPECT_EQ(run->prompt, "p");
}

TEST(LocalStateOpen, DirectoryThatCannotBeCreatedNamesIt) {
  testing::TempDir dir;
  // A regular file in the place of a parent directory, so the directory below it cannot be made.
  std::ofstream(dir.path() / "blocker") << "x";
  const auto db_dir = dir.path() / "blocker" / "sub";
  const auto message = error_text([&] { LocalState::open(db_dir / "state.sqlite"); });
  // With position 0, rfind matches only at the start, so this is a prefix test. The rest of the
  // message is the system's own text.
  EXPECT_EQ(message.rfind("create " + db_dir.string() + ": ", 0), 0u) << message;
}

TEST(LocalStateOpen, ForeignOrDamagedFileGivesClearError) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The length of 16 keeps the NUL that ends SQLite's header string. The file passes for a
  // database by its first 16 bytes and is garbage in the other 4080.
  const std::string header_then_garbage = std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f');
  const Case cases[] = {
      {"text file", "this is not a database, just some text\n"},
      {"damaged header", header_then_garbage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "state.sqlite";
    std::ofstream(path, std::ios::binary) << c.bytes;
    const auto message = error_text([&] { LocalState::open(path); });
    EXPECT_EQ(message.rfind("open sqlite state at " + path.string() + ": ", 0), 0u) << message;
  }
}

TEST(LocalStateOpen, PathThatSqliteCannotTakeCarriesOpenContext) {
  testing::TempDir dir;
  // The explicit length of 8 keeps the NUL inside the name. A C string would end there, and SQLite
  // would open a file called bad.
  const auto path = dir.path() / std::string("bad\0name", 8);
  const auto message = error_text([&] { LocalState::open(path); });
  EXPECT_EQ(message, "open sqlite state at " + path.string() + ": nul byte found in provided data");
}

TEST(ParseDatetime, ReadsAnyOffsetAndRefusesOtherText) {
  const auto base = parse_datetime("2025-03-04T05:06:07+00:00");
  EXPECT_EQ(format_datetime(base), "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(parse_datetime("2025-03-04T05:06:07.5Z"), base + std::chrono::milliseconds(500));
  // 07:06:07 at +02:00 is 05:06:07 in UTC, the same instant as base.
  EXPECT_EQ(parse_datetime("2025-03-04T07:06:07+02:00"), base);
  EXPECT_EQ(error_text([] { parse_datetime("2025-03-04"); }),
            "invalid stored time `2025-03-04`: premature end of input");
  EXPECT_EQ(error_text([] { parse_datetime(""); }), "invalid stored time ``: premature end of input");
}

TEST(FormatDatetime, FractionUsesFewestGroupsOfThreeDigits) {
  const auto base = parse_datetime("2025-03-01T09:05:07Z");
  // 123456 microseconds need two groups, 250 milliseconds one, and a single nanosecond all three
  // with its leading zeros. A whole second gets no fraction.
  EXPECT_EQ(format_datetime(base + std::chrono::microseconds(123456)), "2025-03-01T09:05:07.123456+00:00");
  EXPECT_EQ(format_datetime(base + std::chrono::milliseconds(250)), "2025-03-01T09:05:07.250+00:00");
  EXPECT_EQ(format_datetime(base + nanoseconds(1)), "2025-03-01T09:05:07.000000001+00:00");
}

TEST_F(StateTest, OptimizeSucceedsOnFreshDatabase) { EXPECT_NO_THROW(state_.optimize()); }

TEST_F(StateTest, WriterWaitsForLockThenFailsBusy) {
  auto holder = state_.connect();
  // The lock is held until after the attempt, so however long the write waits it cannot get
  // through.
  sqlite::Transaction tx(holder, sqlite::TransactionKind::Immediate);
  try {
    state_.runs().create_run("p", "/w");
    FAIL() << "write went through a held lock";
  } catch (const Error& e) {
    // Looks for the SQLite error within the error thrown, so callers can tell a busy database by
    // its code and need not compare text.
    const auto* marker = e.find<sqlite::SqliteError>();
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->code, sqlite::kBusy);
    EXPECT_EQ(e.root_cause(), "database is locked");
  }
  tx.rollback();
  EXPECT_EQ(state_.runs().list_runs(10).size(), 0u);
}

TEST_F(StateTest, TwoThreadsWritingAtOnceLoseNothing) {
  constexpr int kPerThread = 60;
  std::vector<std::string> failures;
  std::mutex mutex;
  auto worker = [&](int which) {
    // Each thread has its own handle and so its own connections.
    LocalState mine(state_.path());
    try {
      for (int i = 0; i < kPerThread; ++i) {
        const auto tag = std::to_string(which) + "-" + std::to_string(i);
        mine.runs().create_run("prompt " + tag, "/w");
        // Both threads append to the same run id, so they also compete over one run's events, not
        // just over the lock.
        mine.runs().append_run_event("run_shared", {{"n", tag}});
        mine.memory().add_memory("memory", "note " + tag, 100000);
        SessionIndexInfo session;
        session.id = "s" + std::to_string(which);
        session.cwd = "/w";
        session.model = "m";
        mine.session_index().index_event(
            session, {.at = time::now_utc(), .kind = "user", .content = "hello " + tag, .raw_json = "{}"});
      }
    } catch (const Error& e) {
      // Both threads may fail at once, and the vector is shared.
      std::lock_guard lock(mutex);
      failures.push_back(e.full_text());
    }
  };
  std::thread a(worker, 1);
  std::thread b(worker, 2);
  a.join();
  b.join();
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(count("SELECT COUNT(*) FROM daemon_runs"), 2 * kPerThread);
  EXPECT_EQ(count("SELECT COUNT(*) FROM daemon_run_events"), 2 * kPerThread);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 2 * kPerThread);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events"), 2 * kPerThread);
  // The search index must hold one row for each event, 2 * 60 = 120, or the two were not written
  // together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events_fts"), 2 * kPerThread);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

bool holds_memory(const LocalState& state, std::string_view content) {
  for (const auto& entry : state.memory().list_memory()) {
    if (entry.content == content) return true;
  }
  return false;
}

TEST_F(StateTest, WriteAheadLogStaysWhileAnyCopyLivesAndAfterTheLast) {
  // A copy of the path, because state_ is assigned over below. SQLite names the log by adding -wal
  // to the full file name, so the extension is not replaced.
  const auto path = state_.path();
  const auto wal = std::filesystem::path(path.string() + "-wal");
  {
    const LocalState copy = state_;
    copy.memory().add_memory("memory", "kept in the log", 1000);
    // The operation's own connection has closed without folding the log
    // into the database; the next operation of any handle sees the entry.
    EXPECT_TRUE(std::filesystem::exists(wal));
    EXPECT_TRUE(holds_memory(LocalState(path), "kept in the log"));
  }
  EXPECT_TRUE(std::filesystem::exists(wal));
  const auto database_bytes = std::filesystem::file_size(path);
  state_ = LocalState(path);  // the last copy of the first handle goes, and no connection is left
  // The last close folds nothing in (that would sync the log and the
  // database at the end of every run): the log stays, the database file is
  // as it was, and the next process reads the entry through the log.
  EXPECT_TRUE(std::filesystem::exists(wal));
  EXPECT_EQ(std::filesystem::file_size(path), database_bytes);
  EXPECT_TRUE(holds_memory(state_, "kept in the log"));
}

// The log left by the last close is folded in by SQLite's automatic
// checkpoint at a later commit, so it never grows without bound.
TEST_F(StateTest, WriteAheadLogLeftByTheLastCloseIsFoldedInByLaterCommits) {
  const auto path = state_.path();
  const auto wal = std::filesystem::path(path.string() + "-wal");
  state_.memory().add_memory("memory", "before the close", 1000);
  state_ = LocalState(path);
  ASSERT_TRUE(std::filesystem::exists(wal));
  const std::string long_text(100000, 'x');
  for (int i = 0; i < 60; ++i) {
    // Each added entry is forgotten again, so that no add has to count a
    // growing store: the writes are what this is about.
    state_.memory().add_memory("memory", long_text + std::to_string(i), std::uint64_t{1} << 40);
    // Matches the long entry by a part of its text. The entry "before the close" holds no such run
    // of x and has to survive to the end.
    ASSERT_EQ(state_.memory().forget_memory("memory", "xxxx"), 1u);
  }
  // SQLite's limit is 1000 pages of 4 KiB; a log never folded in would hold
  // all of the 6 MB written here.
  EXPECT_LT(std::filesystem::file_size(wal), std::uintmax_t{5} << 20);
  EXPECT_TRUE(holds_memory(state_, "before the close"));
}

// Run by the next test in a process of its own: reads what the parent wrote
// and adds its own entry.
TEST(LocalStateProcesses, ChildWriter) {
  const char* db = std::getenv("KELVANE_TEST_CHILD_STATE");
  if (db == nullptr) GTEST_SKIP() << "only run as the child of WritesOfEachProcessAreSeenByTheOther";
  const LocalState state = LocalState::open(db);
  // Status 3 tells the parent that its entry was not seen. _Exit ends the child at once, without
  // destructors, so its entry must be visible although the handle was never closed.
  if (!holds_memory(state, "from the parent")) std::_Exit(3);
  state.memory().add_memory("memory", "from the child", 1000);
  std::_Exit(0);
}

TEST(LocalStateProcesses, WritesOfEachProcessAreSeenByTheOther) {
  testing::TempDir dir;
  const auto db = dir.path() / "state.sqlite";
  const LocalState state = LocalState::open(db);
  state.memory().add_memory("memory", "from the parent", 1000);

  const std::string env = "KELVANE_TEST_CHILD_STATE=" + db.string();
  std::vector<char*> envp;
  // The child gets the whole environment plus the one variable. envp holds bare pointers, so env
  // has to outlive the spawn, and the list must end with a null pointer.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  // Linux's link to the running program: the child is this test binary, filtered down to the one
  // test.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=LocalStateProcesses.ChildWriter";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not see the parent's entry or could not write";
  // This handle was opened before the child wrote, so it must not answer from what it read
  // earlier.
  EXPECT_TRUE(holds_memory(state, "from the child"));
  EXPECT_EQ(state.memory().list_memory().size(), 2u);
}

// Each child waits for `gate` to close, opens the database at `db` (the
// first-time set-up when nobody has made it yet) and writes one row. Its
// error text, if any, goes to `report`; the exit status says how it went.
[[noreturn]] void open_at_the_gate(int gate, int report, const std::filesystem::path& db, int which) {
  char byte = 0;
  // No byte is ever sent. The read returns 0 once the last write end of the gate is closed, and is
  // repeated only when a signal interrupts it.
  while (::read(gate, &byte, 1) < 0 && errno == EINTR) {
  }
  int status = 0;
  std::string failure;
  try {
    const LocalState state = LocalState::open(db);
    state.memory().add_memory("memory", "child " + std::to_string(which), 1000);
  } catch (const std::exception& e) {
    failure = e.what();
    // full_text is used where the exception is the program's own Error, and what() for others.
    if (const auto* error = dynamic_cast<const Error*>(&e)) failure = error->full_text();
    status = 1;
  }
  failure += "\n";
  [[maybe_unused]] const ssize_t n = ::write(report, failure.data(), failure.size());
  // _Exit keeps the forked child from running exit handlers and flushing output buffers that it
  // inherited from the parent.
  std::_Exit(status);
}

TEST(LocalStateProcesses, ProcessesSettingUpANewDatabaseTogetherAllSucceed) {
  constexpr int kRounds = 12;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    testing::TempDir dir;
    // The data directory does not exist yet either, so making it is part of the race.
    const auto db = dir.path() / "data" / "state.sqlite";
    int gate[2];
    int report[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      // The parent has no database open at this point, as SQLite connections must not be carried
      // across a fork. It opens one only after the children have ended.
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        ::close(report[0]);
        open_at_the_gate(gate[0], report[1], db, i);
      }
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(report[1]);
    ::close(gate[1]);  // lets every child go at once
    std::string reported;
    char buffer[512];
    // Reads until the last child has closed its end, which works only because the parent closed
    // its own copy above. Reading before waiting also keeps a child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      reported.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int failed = 0;
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    ASSERT_EQ(failed, 0) << reported;
    // One entry from each of the 4 children, so none of them set up the database over another's
    // write.
    EXPECT_EQ(LocalState::open(db).memory().list_memory().size(), static_cast<std::size_t>(kProcesses));
  }
}

}  // namespace
}  // namespace kelvane::state
