// The session search as the model's search tool runs it: the indexing pass
// over every session under the sessions directory, then the full-text
// query, with one long session of 100 000 events (written by
// bench/long_session.py: 300 turns of replies, tool calls, output chunks and
// results) beside 20 short ones.
//   BM_SearchWarm    the pass and the query with every log already indexed
//   BM_SearchFirst   the same over a fresh state database (one iteration:
//                    the first pass indexes the long session)
//   BM_Query         the query alone
//
// Run by hand: ./session_search_bench [--benchmark_filter=...]; the sessions
// are written to a temporary directory (KELVANE_BENCH_DIR overrides it).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "session/store/session_store.hpp"
#include "state/local_state.hpp"
#include "state/session_index.hpp"

namespace {

namespace stdfs = std::filesystem;
using kelvane::session::SessionStore;
using kelvane::state::LocalState;

constexpr int kLongEvents = 100000;
constexpr int kShortSessions = 20;

struct Cleanup {
  stdfs::path root;
  ~Cleanup() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

void write_session(const stdfs::path& dir, int events, int users) {
  const stdfs::path script = stdfs::path(__FILE__).parent_path() / "long_session.py";
  const std::string command = "python3 '" + script.string() + "' session " + std::to_string(events) + " " +
                              std::to_string(users) + " '" + dir.string() + "' /work/project";
  if (std::system(command.c_str()) != 0) std::abort();
}

// The sessions directory, written once per run.
const stdfs::path& sessions_root() {
  static const stdfs::path root = [] {
    const stdfs::path r =
        std::getenv("KELVANE_BENCH_DIR") != nullptr
            ? stdfs::path(std::getenv("KELVANE_BENCH_DIR")) / "session-search"
            : stdfs::temp_directory_path() / ("kelvane-session-search-bench-" + std::to_string(::getpid()));
    stdfs::remove_all(r);
    stdfs::create_directories(r / "sessions");
    write_session(r / "sessions" / "0123456789abcdef0123456789abcdef", kLongEvents, 300);
    for (int n = 0; n < kShortSessions; ++n) {
      write_session(r / "sessions" / ("short" + std::to_string(n)), 200 + n * 10, 20);
    }
    return r;
  }();
  static const Cleanup cleanup{root};
  return root;
}

// A state database that already holds every session.
const LocalState& indexed_state() {
  static const LocalState state = [] {
    LocalState s = LocalState::open(sessions_root() / "state.sqlite");
    SessionStore(sessions_root() / "sessions", s).reindex_all_sessions();
    return s;
  }();
  return state;
}

std::size_t search_as_the_tool_does(const LocalState& state, const char* query) {
  SessionStore(sessions_root() / "sessions", state).reindex_all_sessions();
  return state.session_index().search_sessions(query, 8).size();
}

void BM_SearchWarm(benchmark::State& st, const char* query) {
  const LocalState& state = indexed_state();
  for (auto _ : st) benchmark::DoNotOptimize(search_as_the_tool_does(state, query));
}
BENCHMARK_CAPTURE(BM_SearchWarm, one_word, "widget22")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchWarm, two_words, "parser3 socket")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchWarm, common_word, "deploy")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Query(benchmark::State& st, const char* query) {
  const LocalState& state = indexed_state();
  for (auto _ : st) benchmark::DoNotOptimize(state.session_index().search_sessions(query, 8).size());
}
BENCHMARK_CAPTURE(BM_Query, one_word, "widget22")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Query, two_words, "parser3 socket")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Query, common_word, "deploy")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFirst(benchmark::State& st) {
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const stdfs::path db = sessions_root() / ("first" + std::to_string(round++) + ".sqlite");
    st.ResumeTiming();
    const LocalState state = LocalState::open(db);
    benchmark::DoNotOptimize(search_as_the_tool_does(state, "widget22"));
  }
}
BENCHMARK(BM_SearchFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
