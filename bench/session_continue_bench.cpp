// Continuing a long session, as `kelvane run --session` does before and
// after its turn: load the session (and recognise its indexed log), mend
// it, compact the log and its search index rows, append one turn, close.
// Each phase is reported (milliseconds per continuation) beside the total.
//
// The session is built once per size through the store's appends (so the
// index holds every event as a working session leaves it): turns of ten
// events (a user message, a reply, a tool call, five output chunks, its
// result and a turn summary), so that the user messages alone outnumber
// what compaction keeps of the rest and every continuation compacts again.
// BM_Continue cases:
//   first  the log was never compacted: compaction drops nine events of ten
//   again  the session was continued once before: little is dropped
//   files  as first, without a state database (the log's share of the cost)
// BM_CompactIndex times the index part of the compaction alone, the way it
// is done now (the session's rows of dropped events go, the rest stay)
// beside the way it was done before (every row of the session deleted, one
// commit per statement, then the kept events indexed anew), on the same
// copies: "old" and "new" in the label.
// Every iteration works on a fresh copy of the session (the copy is not
// timed).
//
// Run by hand: ./session_continue_bench [--benchmark_filter=...]; the
// sessions are built in a temporary directory (KELVANE_BENCH_DIR overrides
// it). The 100 000-event sessions take a while to build.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support/session_upkeep.hpp"
#include "session/store/chat_history.hpp"
#include "session/store/event_log.hpp"
#include "session/store/session_store.hpp"
#include "sqlite/sqlite.hpp"
#include "state/local_state.hpp"
#include "state/session_index.hpp"

namespace {

namespace stdfs = std::filesystem;
using kelvane::session::SessionEvent;
using kelvane::session::SessionStore;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 2 * 1024;
constexpr std::size_t kResultBytes = 4 * 1024;
constexpr int kEventsPerTurn = 10;

std::string tool_output(std::size_t bytes, int turn) {
  std::string out;
  for (int line = 0; out.size() < bytes; ++line) {
    out += "src/module_" + std::to_string(turn % 37) + "/file_" + std::to_string(line) + "_" +
           std::to_string(turn) + ".cpp:12:7: warning: unused variable \u2018x\u2019 [\"-Wunused\"]\n";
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
  const nlohmann::json arguments{{"command", "ctest -R module_" + std::to_string(turn)}};
  std::vector<SessionEvent> events;
  events.push_back(SessionEvent::UserMessage{
      at, "Run the tests of module " + std::to_string(turn) + " and fix them.", std::nullopt});
  SessionEvent::AssistantMessage reply{at, "Running the tests first.", {}, {}, "tool_calls", std::nullopt};
  reply.tool_calls.push_back(ToolCallRecord{id, "bash", arguments});
  events.push_back(std::move(reply));
  events.push_back(SessionEvent::ToolInvocation{at, id, "bash", arguments, std::nullopt});
  for (int k = 0; k < 5; ++k) {
    events.push_back(SessionEvent::ToolOutputChunk{at, id, "bash", "stdout",
                                                   tool_output(kChunkBytes, turn * 5 + k), std::nullopt});
  }
  events.push_back(
      SessionEvent::ToolResult{at, id, "bash", true, tool_output(kResultBytes, turn), std::nullopt});
  events.push_back(SessionEvent::TurnSummary{at, "completed", "1 tool call", std::nullopt});
  return events;
}

// Removes the sessions built by this run when the program ends.
struct Cleanup {
  stdfs::path root;
  ~Cleanup() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

stdfs::path bench_root() {
  static const stdfs::path root = [] {
    const stdfs::path r =
        std::getenv("KELVANE_BENCH_DIR") != nullptr
            ? stdfs::path(std::getenv("KELVANE_BENCH_DIR")) / "session-continue"
            : stdfs::temp_directory_path() / ("kelvane-session-continue-bench-" + std::to_string(::getpid()));
    stdfs::remove_all(r);
    stdfs::create_directories(r);
    return r;
  }();
  // Made after `root`, so gone before it: the removal never reads a path
  // already destroyed.
  static const Cleanup cleanup{root};
  return root;
}

struct Phases {
  double load = 0;
  double compact = 0;
  double turn = 0;
  double close = 0;
};

double ms_since(Clock::time_point& mark) {
  const Clock::time_point now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
  mark = now;
  return ms;
}

// One continuation of the session in `dir` (sessions/ and state.sqlite),
// with or without the state database.
Phases continue_once(const stdfs::path& dir, const std::string& id, int turn, bool with_state) {
  Phases phases;
  Clock::time_point mark = Clock::now();
  std::optional<kelvane::state::LocalState> state;
  if (with_state) state = kelvane::state::LocalState::open(dir / "state.sqlite");
  SessionStore store(dir / "sessions", state);
  kelvane::session::LoadedSession loaded = store.load_to_continue(id);
  loaded.handle.hold();
  const std::size_t count = kelvane::app::mend_continued_session(store, loaded);
  phases.load = ms_since(mark);
  kelvane::app::compact_if_long(store, loaded, count);
  phases.compact = ms_since(mark);
  loaded.handle.append_events_batch(turn_events(turn));
  phases.turn = ms_since(mark);
  kelvane::app::close_and_push(loaded.handle, "bench");
  phases.close = ms_since(mark);
  return phases;
}

struct Template {
  stdfs::path dir;
  std::string id;
  int turns = 0;
};

// The session of `events` events as appends leave it; with `continued` it
// was continued once since.
const Template& session_template(int events, bool continued) {
  static std::map<std::pair<int, bool>, Template> made;
  const auto key = std::make_pair(events, continued);
  if (auto found = made.find(key); found != made.end()) return found->second;
  Template t;
  t.turns = events / kEventsPerTurn;
  t.dir = bench_root() / ("n" + std::to_string(events) + (continued ? "-again" : "-first"));
  if (continued) {
    const Template& first = session_template(events, false);
    stdfs::copy(first.dir, t.dir, stdfs::copy_options::recursive);
    t.id = first.id;
    continue_once(t.dir, t.id, t.turns, true);
    t.turns += 1;
  } else {
    stdfs::create_directories(t.dir);
    auto state = kelvane::state::LocalState::open(t.dir / "state.sqlite");
    SessionStore store(t.dir / "sessions", state);
    const auto handle =
        store.create_session({.cwd = "/work/project", .model = "m1", .api_base_url = "http://api"});
    t.id = handle.snapshot().id;
    constexpr int kTurnsPerAppend = 100;
    for (int turn = 0; turn < t.turns; turn += kTurnsPerAppend) {
      std::vector<SessionEvent> batch;
      for (int k = turn; k < std::min(t.turns, turn + kTurnsPerAppend); ++k) {
        for (auto& event : turn_events(k)) batch.push_back(std::move(event));
      }
      handle.append_events_batch(std::move(batch));
    }
  }
  return made.emplace(key, std::move(t)).first->second;
}

enum Case { kFirst = 0, kAgain = 1, kFilesOnly = 2 };

void BM_Continue(benchmark::State& st) {
  const int events = static_cast<int>(st.range(0));
  const auto which = static_cast<Case>(st.range(1));
  const Template& from = session_template(events, which == kAgain);
  const stdfs::path work = bench_root() / "work";
  Phases sum;
  for (auto _ : st) {
    st.PauseTiming();
    stdfs::remove_all(work);
    stdfs::copy(from.dir, work, stdfs::copy_options::recursive);
    // The copy's pages reach the disk before the clock runs again, so that
    // the first commit's sync does not pay for writing the copy out.
    ::sync();
    st.ResumeTiming();
    const Phases p = continue_once(work, from.id, from.turns, which != kFilesOnly);
    sum.load += p.load;
    sum.compact += p.compact;
    sum.turn += p.turn;
    sum.close += p.close;
  }
  const auto n = static_cast<double>(st.iterations());
  st.counters["load_ms"] = sum.load / n;
  st.counters["compact_ms"] = sum.compact / n;
  st.counters["turn_ms"] = sum.turn / n;
  st.counters["close_ms"] = sum.close / n;
  st.SetLabel(which == kFirst ? "first" : which == kAgain ? "again" : "files");
  stdfs::remove_all(work);
}

// The index rows of the session deleted as they were before: each row's
// statement committing on its own.
void delete_rows_one_by_one(const kelvane::state::LocalState& state, const std::string& id) {
  kelvane::sqlite::Connection conn = state.connect();
  std::vector<std::int64_t> ids;
  auto select = conn.prepare("SELECT id FROM session_events WHERE session_id = ?1");
  select.bind(1, id);
  while (select.step()) ids.push_back(select.column_int64(0));
  select.reset();
  auto remove_fts = conn.prepare("DELETE FROM session_events_fts WHERE rowid = ?1");
  for (const auto row : ids) {
    remove_fts.bind(1, row);
    remove_fts.run();
    remove_fts.reset();
  }
  auto remove = conn.prepare("DELETE FROM session_events WHERE session_id = ?1");
  remove.bind(1, id);
  remove.run();
}

void BM_CompactIndex(benchmark::State& st) {
  const int events = static_cast<int>(st.range(0));
  const bool again = st.range(1) == kAgain;
  const bool old_way = st.range(2) != 0;
  const Template& from = session_template(events, again);
  const stdfs::path work = bench_root() / "work";
  for (auto _ : st) {
    st.PauseTiming();
    stdfs::remove_all(work);
    stdfs::copy(from.dir, work, stdfs::copy_options::recursive);
    // The copy's pages reach the disk before the clock runs again, so that
    // the first commit's sync does not pay for writing the copy out.
    ::sync();
    const auto state = kelvane::state::LocalState::open(work / "state.sqlite");
    const auto metadata = SessionStore(work / "sessions", state).load(from.id).metadata;
    const std::vector<SessionEvent> log =
        kelvane::session::load_events(work / "sessions" / from.id / "events.jsonl");
    std::vector<SessionEvent> kept;
    for (const std::size_t i : kelvane::session::chat_kept_positions(log, 400)) kept.push_back(log[i]);
    st.ResumeTiming();
    if (old_way) {
      delete_rows_one_by_one(state, from.id);
      state.session_index().index_session(metadata, kept);
    } else {
      state.session_index().index_compacted_session(metadata, kept);
    }
  }
  st.SetLabel(std::string(again ? "again " : "first ") + (old_way ? "old" : "new"));
  stdfs::remove_all(work);
}

BENCHMARK(BM_CompactIndex)
    ->ArgsProduct({{10000, 100000}, {kFirst, kAgain}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(BM_Continue)
    ->ArgsProduct({{10000, 100000}, {kFirst, kAgain, kFilesOnly}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
