// The session store at the size of a long working day: one session of
// 10 000 events carrying 50 MB of tool output, indexed for search. Measured:
// one append with its index rows, and loading the session when the index
// already holds it (log bytes per second, and the heap's peak during the
// load against the log's size).
//
// Run by hand: ./session_store_bench [--benchmark_filter=...]. The session
// is built once in a temporary directory (KELVANE_BENCH_DIR overrides it:
// the file system decides much of an append's cost, since every append
// replaces session.json through a rename).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "session/store/chat_history.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"

// --- Heap accounting: bytes live now and at most, for the memory figures. ---

// Counting is switched on only while memory is measured: shared counters
// would slow the parsing threads down.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::ptrdiff_t> g_live_bytes{0};
std::atomic<std::ptrdiff_t> g_peak_bytes{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    const auto size = static_cast<std::ptrdiff_t>(malloc_usable_size(p));
    const std::ptrdiff_t live = g_live_bytes.fetch_add(size) + size;
    std::ptrdiff_t peak = g_peak_bytes.load();
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  // Frees of blocks allocated before counting began make `live` dip below
  // its start; only the rise above the start is reported.
  if (g_counting.load(std::memory_order_relaxed)) {
    g_live_bytes.fetch_sub(static_cast<std::ptrdiff_t>(malloc_usable_size(p)));
  }
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

namespace stdfs = std::filesystem;
using kelvane::session::SessionEvent;
using kelvane::session::SessionHandle;
using kelvane::session::SessionStore;

constexpr int kTurns = 1000;  // ten events each
constexpr std::size_t kChunkBytes = 8 * 1024;
constexpr std::size_t kResultBytes = 10 * 1024;

// Compiler-like output with what the writer must escape (quotes, tabs,
// backslashes) and some non-ASCII text.
std::string tool_output(std::size_t bytes, int turn) {
  std::string out;
  for (int line = 0; out.size() < bytes; ++line) {
    out += "src/module_" + std::to_string(turn % 37) + "/file_" + std::to_string(line) +
           ".cpp:12:7: warning: unused variable \u2018x\u2019 [\"-Wunused\"]\tin C:\\path\n";
  }
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

std::vector<SessionEvent> turn_events(int turn) {
  using kelvane::session::ToolCallRecord;
  const auto at = kelvane::time::Timestamp{} + std::chrono::seconds(1714557600 + turn * 10);
  const std::string id = "call_" + std::to_string(turn);
  std::vector<SessionEvent> events;
  events.push_back(SessionEvent::UserMessage{
      at, "Run the tests of module " + std::to_string(turn) + " and fix them.", std::nullopt});
  SessionEvent::AssistantMessage reply{at, "Running the tests first.", {}, {}, "tool_calls", std::nullopt};
  reply.tool_calls.push_back(ToolCallRecord{id, "bash", nlohmann::json{{"command", "ctest -j8"}}});
  events.push_back(std::move(reply));
  events.push_back(
      SessionEvent::ToolInvocation{at, id, "bash", nlohmann::json{{"command", "ctest -j8"}}, std::nullopt});
  for (int k = 0; k < 5; ++k) {
    events.push_back(SessionEvent::ToolOutputChunk{at, id, "bash", "stdout",
                                                   tool_output(kChunkBytes, turn + k), std::nullopt});
  }
  events.push_back(
      SessionEvent::ToolResult{at, id, "bash", true, tool_output(kResultBytes, turn), std::nullopt});
  events.push_back(SessionEvent::TurnSummary{at, "completed", "1 tool call", std::nullopt});
  return events;
}

struct Fixture {
  stdfs::path dir;
  SessionStore store;
  std::string id;
  std::uintmax_t log_bytes = 0;

  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

stdfs::path bench_dir() {
  if (const char* d = std::getenv("KELVANE_BENCH_DIR")) return stdfs::path(d) / "session-store";
  return stdfs::temp_directory_path() / ("kelvane-session-store-bench-" + std::to_string(::getpid()));
}

// The session, written and indexed once per process.
Fixture& fixture() {
  static Fixture f = [] {
    const stdfs::path dir = bench_dir();
    stdfs::remove_all(dir);
    auto state = kelvane::state::LocalState::open(dir / "state.sqlite");
    SessionStore store(dir / "sessions", state);
    const SessionHandle handle =
        store.create_session({.cwd = "/work/project", .model = "m1", .api_base_url = "http://api"});
    const std::string id = handle.snapshot().id;
    for (int turn = 0; turn < kTurns; ++turn) handle.append_events_batch(turn_events(turn));
    return Fixture{dir, store, id, stdfs::file_size(dir / "sessions" / id / "events.jsonl")};
  }();
  return f;
}

void BM_AppendWithIndex(benchmark::State& st) {
  Fixture& f = fixture();
  const SessionHandle handle = f.store.load(f.id).handle;
  const auto at = kelvane::time::now_utc();
  int n = 0;
  for (auto _ : st) {
    // Distinct text each time, so that the index really stores a row.
    handle.append_event(SessionEvent::AssistantMessage{
        at, "Appended reply " + std::to_string(n++) + ": the tests pass now.", {}, {}, "stop", std::nullopt});
  }
}
BENCHMARK(BM_AppendWithIndex)->Unit(benchmark::kMicrosecond);

void BM_AppendWithoutIndex(benchmark::State& st) {
  Fixture& f = fixture();
  const SessionHandle handle = SessionStore(f.dir / "sessions").load(f.id).handle;
  const auto at = kelvane::time::now_utc();
  int n = 0;
  for (auto _ : st) {
    handle.append_event(SessionEvent::AssistantMessage{
        at, "Unindexed reply " + std::to_string(n++), {}, {}, "stop", std::nullopt});
  }
}
BENCHMARK(BM_AppendWithoutIndex)->Unit(benchmark::kMicrosecond);

// What one tool round trip of a turn writes between two chat requests: the
// reply that asks for a read, the read's invocation and its result. With
// the argument 3 each is an append of its own; with 2 the reply and the
// invocation share one append, as the turn loop stores them.
void BM_ToolRoundTrip(benchmark::State& st) {
  using kelvane::session::ToolCallRecord;
  Fixture& f = fixture();
  const SessionHandle handle = f.store.load(f.id).handle;
  const bool shared_append = st.range(0) == 2;
  const std::string file_text(400, 'n');
  int n = 0;
  for (auto _ : st) {
    const auto at = kelvane::time::now_utc();
    const std::string id = "call_rt_" + std::to_string(n++);
    const nlohmann::json arguments{{"path", "notes" + std::to_string(n) + ".txt"}};
    SessionEvent::AssistantMessage reply{at, "", {}, {}, "tool_calls", std::nullopt};
    reply.tool_calls.push_back(ToolCallRecord{id, "read_file", arguments});
    SessionEvent invocation = SessionEvent::ToolInvocation{at, id, "read_file", arguments, std::nullopt};
    if (shared_append) {
      handle.append_events_batch({std::move(reply), std::move(invocation)});
    } else {
      handle.append_event(std::move(reply));
      handle.append_event(std::move(invocation));
    }
    handle.append_event(
        SessionEvent::ToolResult{at, id, "read_file", true, id + "\n" + file_text, std::nullopt});
  }
  st.counters["appends"] = static_cast<double>(st.range(0));
}
BENCHMARK(BM_ToolRoundTrip)->Arg(3)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

void run_load(benchmark::State& st, const SessionStore& store) {
  Fixture& f = fixture();
  const std::uintmax_t bytes = stdfs::file_size(f.dir / "sessions" / f.id / "events.jsonl");
  std::optional<kelvane::session::LoadedSession> loaded;
  // One load before the measured ones: the append benchmarks leave events
  // in the log that the index does not hold yet, and the first load stores
  // them. Measured is the load of a session the index already holds.
  loaded.emplace(store.load(f.id));
  loaded.reset();
  for (auto _ : st) {
    loaded.emplace(store.load(f.id));
    benchmark::DoNotOptimize(loaded->events.data());
    st.PauseTiming();
    loaded.reset();  // freeing the events is not part of loading
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
  st.counters["log_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_LoadIndexedSession(benchmark::State& st) { run_load(st, fixture().store); }
BENCHMARK(BM_LoadIndexedSession)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The same without a database: reading and parsing the log alone.
void BM_LoadWithoutIndex(benchmark::State& st) { run_load(st, SessionStore(fixture().dir / "sessions")); }
BENCHMARK(BM_LoadWithoutIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The heap's peak while a session is loaded, over the heap before it.
void BM_LoadPeakHeap(benchmark::State& st) {
  Fixture& f = fixture();
  const std::uintmax_t bytes = stdfs::file_size(f.dir / "sessions" / f.id / "events.jsonl");
  std::ptrdiff_t rise = 0;
  for (auto _ : st) {
    g_live_bytes = 0;
    g_peak_bytes = 0;
    g_counting = true;
    {
      auto loaded = f.store.load(f.id);
      benchmark::DoNotOptimize(loaded.events.data());
    }
    g_counting = false;
    rise = std::max(rise, g_peak_bytes.load());
  }
  st.counters["log_MB"] = static_cast<double>(bytes) / 1e6;
  st.counters["peak_heap_MB"] = static_cast<double>(rise) / 1e6;
  st.counters["peak_per_log_byte"] = static_cast<double>(rise) / static_cast<double>(bytes);
}
BENCHMARK(BM_LoadPeakHeap)->Unit(benchmark::kMillisecond)->Iterations(1);

// The chat history of the next turn, from the loaded session's events.
void BM_ChatHistory(benchmark::State& st) {
  const auto events = SessionStore(fixture().dir / "sessions").load(fixture().id).events;
  for (auto _ : st) {
    auto messages =
        kelvane::session::build_chat_history_for_scope(events, kelvane::session::ChatScope::TopLevel);
    benchmark::DoNotOptimize(messages.data());
  }
}
BENCHMARK(BM_ChatHistory)->Unit(benchmark::kMillisecond);

// `kelvane sessions` over 1 000 saved sessions: listing them through the
// store bound to the state database, as the command does.
void BM_ListThousandSessions(benchmark::State& st) {
  const stdfs::path dir = bench_dir() / "listing";
  static const bool made = [&] {
    stdfs::remove_all(dir);
    const SessionStore store(dir / "sessions");
    for (int i = 0; i < 1000; ++i) {
      const SessionHandle handle = store.create_session(
          {.cwd = "/work/p" + std::to_string(i % 20), .model = "m1", .api_base_url = "http://api"});
      handle.append_event(turn_events(i).front());
    }
    return true;
  }();
  (void)made;
  const SessionStore store(dir / "sessions", kelvane::state::LocalState::open(dir / "state.sqlite"));
  for (auto _ : st) {
    auto sessions = store.list_sessions();
    benchmark::DoNotOptimize(sessions.data());
  }
}
BENCHMARK(BM_ListThousandSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
