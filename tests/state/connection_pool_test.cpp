// The pool of connections behind a state handle: operations reuse open
// connections and their prepared statements, copies used from many threads
// at once get a connection each, a connection goes back clean after a
// failure, and a database file deleted or replaced under the handle is
// noticed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/sqlite.hpp"
#include "state/local_state.hpp"
#include "state/memory_store.hpp"
#include "state/run_store.hpp"
#include "state/state_detail.hpp"
#include "state_fixture.hpp"

namespace kelvane::state {
namespace {

constexpr std::string_view kCountRuns = "SELECT COUNT(*) FROM daemon_runs";

std::vector<std::string> memory_contents(const LocalState& state) {
  std::vector<std::string> out;
  for (const auto& entry : state.memory().list_memory()) out.push_back(entry.content);
  std::sort(out.begin(), out.end());
  return out;
}

/// Whether a connection of its own can fold the whole write-ahead log into
/// the database now: it cannot while any connection still holds a read.
bool log_checkpoints_whole(const LocalState& state) {
  auto conn = state.connect();
  auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_TRUE(stmt.step());
  return stmt.column_int64(0) == 0;
}

/// Whether a connection of its own takes the write lock at once.
bool write_lock_free(const LocalState& state) {
  auto conn = state.connect();
  conn.execute_batch("PRAGMA busy_timeout = 0");
  try {
    sqlite::Transaction tx(conn, sqlite::TransactionKind::Immediate);
    tx.rollback();
    return true;
  } catch (const Error&) {
    return false;
  }
}

TEST_F(StateTest, OperationsReuseAConnectionAndItsStatements) {
  const PooledConnection* first = nullptr;
  const sqlite::Statement* statement = nullptr;
  {
    const ConnectionLease lease = state_.lease_connection();
    first = &*lease;
    statement = &lease->statement(kCountRuns);
  }
  state_.runs().create_run("p", "/w");
  // A copy of the handle shares the pool.
  const LocalState copy = state_;
  const ConnectionLease again = copy.lease_connection();
  EXPECT_EQ(&*again, first);
  sqlite::Statement& count = again->statement(kCountRuns);
  EXPECT_EQ(&count, statement);
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 1) << "the reused connection sees the write made since";
}

TEST_F(StateTest, LeasesHeldAtOnceGetConnectionsOfTheirOwn) {
  std::set<const PooledConnection*> held;
  {
    std::vector<ConnectionLease> leases;
    for (int i = 0; i < 3; ++i) {
      leases.push_back(state_.lease_connection());
      held.insert(&*leases.back());
    }
    EXPECT_EQ(held.size(), 3u);
  }
  // Returned, they serve the next operations.
  const ConnectionLease next = state_.lease_connection();
  EXPECT_TRUE(held.contains(&*next));
}

TEST_F(StateTest, CopiesOnManyThreadsShareThePoolAndLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::vector<std::string> failures;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, copy = state_] {
      try {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string tag = std::to_string(t) + "-" + std::to_string(i);
          const RunRecord run = copy.runs().create_run("prompt " + tag, "/w");
          copy.runs().append_run_event(run.id, {{"n", tag}});
          if (copy.runs().get_run(run.id)->prompt != "prompt " + tag)
            throw std::runtime_error("wrong run read");
          copy.memory().add_memory("memory", "note " + tag, 1'000'000);
          (void)copy.runs().list_runs(5);
          (void)copy.memory().list_memory();
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(mutex);
        failures.emplace_back(e.what());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(count("SELECT COUNT(*) FROM daemon_runs"), kThreads * kPerThread);
  EXPECT_EQ(count("SELECT COUNT(*) FROM daemon_run_events"), kThreads * kPerThread);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), kThreads * kPerThread);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

TEST_F(StateTest, AConnectionGoesBackCleanAfterAFailure) {
  state_.memory().add_memory("memory", "first", 100);
  state_.runs().create_run("p", "/w");
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      // A store's refusal inside its write transaction.
      {"store refusal", [&] { state_.memory().add_memory("memory", std::string(200, 'x'), 100); }},
      // A failure with a write transaction open and a read left on its row.
      {"failure mid-operation",
       [&] {
         const ConnectionLease lease = state_.lease_connection();
         sqlite::Transaction tx(lease->connection(), sqlite::TransactionKind::Immediate);
         lease
             ->statement(
                 "INSERT INTO daemon_jobs (id, name, prompt, cwd, status, created_at, updated_at) "
                 "VALUES ('j', 'n', 'p', '/w', 'created', 't', 't')")
             .run();
         sqlite::Statement& rows = lease->statement(kCountRuns);
         EXPECT_TRUE(rows.step());
         throw std::runtime_error("fails half-way");
       }},
      // A failure with only a read left on its row.
      {"read left open",
       [&] {
         const ConnectionLease lease = state_.lease_connection();
         EXPECT_TRUE(lease->statement("SELECT id FROM daemon_runs").step());
         throw std::runtime_error("fails while reading");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ANY_THROW(c.fail());
    EXPECT_TRUE(write_lock_free(state_)) << "no write transaction left open";
    EXPECT_TRUE(log_checkpoints_whole(state_)) << "no read left holding the log";
    EXPECT_EQ(count("SELECT COUNT(*) FROM daemon_jobs"), 0) << "the failed write rolled back";
    EXPECT_EQ(memory_contents(state_), std::vector<std::string>{"first"});
    state_.runs().create_run("after", "/w");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM daemon_runs"), 4);
}

void remove_database(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

TEST(ConnectionPool, NoticesADatabaseReplacedOrRemoved) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.sqlite";
  const LocalState state = LocalState::open(path);
  state.memory().add_memory("memory", "in the first file", 1000);
  ASSERT_EQ(memory_contents(state), std::vector<std::string>{"in the first file"});

  // Another database moved into place: the next operation reads it.
  const auto other = dir.path() / "other.sqlite";
  {
    const LocalState replacement = LocalState::open(other);
    replacement.memory().add_memory("memory", "in the replacement", 1000);
    // Its log folded in, so that the file moved holds all it was given.
    ASSERT_TRUE(log_checkpoints_whole(replacement));
  }
  remove_database(path);
  std::filesystem::rename(other, path);
  EXPECT_EQ(memory_contents(state), std::vector<std::string>{"in the replacement"});

  // Removed and made again by another handle: writes land in the new file.
  remove_database(path);
  const LocalState fresh = LocalState::open(path);
  EXPECT_TRUE(memory_contents(state).empty());
  state.memory().add_memory("memory", "in the new file", 1000);
  EXPECT_EQ(memory_contents(fresh), std::vector<std::string>{"in the new file"});

  // Written over in place with what is no database: the next operation says
  // so instead of answering from what its connection had read before.
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  EXPECT_ANY_THROW(state.memory().list_memory());
}

}  // namespace
}  // namespace kelvane::state
