// The session search index at scale: 200 000 indexed events, then the cost of
// one more indexed append (its own connection, both rows in one transaction)
// and of a top-50 full-text search over them.
//
// Run by hand: ./state_index_bench [--benchmark_filter=...]. The database is
// built once in a temporary directory (KELVANE_BENCH_DIR overrides it).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sqlite/sqlite.hpp"
#include "state/local_state.hpp"
#include "state/session_index.hpp"

namespace {

using kelvane::state::IndexedEvent;
using kelvane::state::LocalState;
using kelvane::state::SessionIndexInfo;

constexpr int kEvents = 200000;
constexpr int kSessions = 400;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    const char* base[] = {"alpha", "build",  "cargo",  "deploy", "error",  "fixture", "gradle", "handler",
                          "index", "json",   "kernel", "lint",   "module", "network", "output", "parser",
                          "query", "render", "socket", "thread", "update", "vector",  "widget", "yaml"};
    for (const char* b : base) {
      for (int i = 0; i < 40; ++i) w.push_back(std::string(b) + std::to_string(i));
    }
    return w;
  }();
  return words;
}

SessionIndexInfo session_info(int n) {
  SessionIndexInfo s;
  s.id = "session" + std::to_string(n);
  s.cwd = "/work/project" + std::to_string(n % 17);
  s.model = "model";
  s.title = "project: task " + std::to_string(n);
  return s;
}

std::string sentence(std::mt19937& rng) {
  const auto& words = vocabulary();
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string out;
  for (int i = 0; i < 12; ++i) {
    if (!out.empty()) out += ' ';
    out += words[pick(rng)];
  }
  return out;
}

/// The database with `kEvents` indexed events, built once per process.
const LocalState& populated() {
  static const LocalState state = [] {
    std::filesystem::path dir;
    if (const char* d = std::getenv("KELVANE_BENCH_DIR")) {
      dir = d;
    } else {
      dir = std::filesystem::temp_directory_path() / ("kelvane-state-bench-" + std::to_string(::getpid()));
    }
    std::filesystem::remove_all(dir);
    static const struct Cleanup {
      std::filesystem::path dir;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{dir};
    LocalState s = LocalState::open(dir / "state.sqlite");
    // Bulk load on one connection in one transaction; the measured appends
    // below go through the public operation.
    auto conn = s.connect();
    kelvane::sqlite::Transaction tx(conn, kelvane::sqlite::TransactionKind::Immediate);
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO session_events (session_id, at, kind, content, raw_json) VALUES (?1, ?2, ?3, "
        "?4, ?5)");
    auto fts = conn.prepare(
        "INSERT INTO session_events_fts (rowid, session_id, title, cwd, kind, content) VALUES (?1, ?2, ?3, "
        "?4, ?5, "
        "?6)");
    std::mt19937 rng(42);
    const auto start = kelvane::time::now_utc();
    for (int i = 0; i < kEvents; ++i) {
      const auto session = session_info(i % kSessions);
      const std::string content = sentence(rng);
      const std::string at = kelvane::state::format_datetime(start + std::chrono::milliseconds(i));
      insert.bind(1, session.id);
      insert.bind(2, at);
      insert.bind(3, "user");
      insert.bind(4, content);
      insert.bind(5, "{\"kind\":\"user_message\"}");
      insert.run();
      insert.reset();
      fts.bind(1, conn.last_insert_rowid());
      fts.bind(2, session.id);
      fts.bind(3, *session.title);
      fts.bind(4, session.cwd.string());
      fts.bind(5, "user");
      fts.bind(6, content);
      fts.run();
      fts.reset();
    }
    tx.commit();
    conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    return s;
  }();
  return state;
}

void BM_IndexedAppend(benchmark::State& st) {
  const LocalState& state = populated();
  std::mt19937 rng(7);
  int n = 0;
  for (auto _ : st) {
    IndexedEvent e;
    e.at = kelvane::time::now_utc();
    e.kind = "assistant";
    e.content = sentence(rng) + " appended" + std::to_string(n++);
    e.raw_json = "{\"kind\":\"assistant_message\"}";
    state.session_index().index_event(session_info(n % kSessions), e);
  }
}
BENCHMARK(BM_IndexedAppend)->Unit(benchmark::kMicrosecond);

// The same while another connection is open (a reader in another task or
// process): the closing connection is then not the last one and does not
// checkpoint the write-ahead log into the database file.
void BM_IndexedAppendBesideOpenConnection(benchmark::State& st) {
  const LocalState& state = populated();
  auto other = state.connect();
  std::mt19937 rng(9);
  int n = 0;
  for (auto _ : st) {
    IndexedEvent e;
    e.at = kelvane::time::now_utc();
    e.kind = "assistant";
    e.content = sentence(rng) + " beside" + std::to_string(n++);
    e.raw_json = "{\"kind\":\"assistant_message\"}";
    state.session_index().index_event(session_info(n % kSessions), e);
  }
}
BENCHMARK(BM_IndexedAppendBesideOpenConnection)->Unit(benchmark::kMicrosecond);

void BM_Search(benchmark::State& st, const char* query) {
  const LocalState& state = populated();
  std::size_t hits = 0;
  for (auto _ : st) {
    const auto results = state.session_index().search_sessions(query, 50);
    hits = results.size();
    benchmark::DoNotOptimize(results.data());
  }
  st.counters["hits"] = static_cast<double>(hits);
}
// A word in about 1 in 80 events, a two-word query, and a short and a
// one-letter prefix: each prefix begins one word in 24 of the vocabulary, so
// with twelve words an event it matches about 40% of all events (~80 000).
BENCHMARK_CAPTURE(BM_Search, one_word, "parser7")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, two_words, "parser7 socket1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, short_prefix, "wid")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, one_letter_prefix, "a")->Unit(benchmark::kMillisecond);

}  // namespace
