// The model's session search asked for one word again and again within one
// session, each answer recorded in that session's log as the tool-call
// execution records it: an earlier session holds eight messages with the
// word. Reports the time of each run of searches and, as counters, the
// size of the first and the last answer.
//   BM_RepeatedSearch/N   N successive searches (the pass and the query)
//
// Run by hand: ./session_search_repeat_bench [--benchmark_filter=...]; the
// sessions are written to a temporary directory.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/runtime_config.hpp"
#include "controller/tool_calls/session_search_tool.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "time/timestamp.hpp"

namespace {

namespace stdfs = std::filesystem;
using kelvane::session::SessionEvent;

void BM_RepeatedSearch(benchmark::State& state) {
  const auto searches = static_cast<int>(state.range(0));
  std::size_t first = 0;
  std::size_t last = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const stdfs::path root =
        stdfs::temp_directory_path() / ("kelvane-search-repeat-" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    kelvane::config::RuntimeConfig settings;
    settings.api_base_url = "http://127.0.0.1:9";
    settings.api_key = "k";
    settings.model = "m";
    settings.paths.sessions_dir = root / "sessions";
    settings.paths.state_db_path = root / "state.sqlite";
    const kelvane::session::SessionStore unindexed(settings.paths.sessions_dir);
    {
      auto earlier = unindexed.create_session({.cwd = "/w", .model = "m"});
      for (int i = 0; i < 8; ++i) {
        earlier.append_event(SessionEvent::UserMessage{
            kelvane::time::now_utc(), "the zebra crossing on the north side, note " + std::to_string(i), {}});
      }
    }
    auto searching = unindexed.create_session({.cwd = "/w", .model = "m"});
    const nlohmann::json arguments = {{"query", "zebra"}};
    state.ResumeTiming();
    for (int i = 0; i < searches; ++i) {
      const std::string call = "call_" + std::to_string(i);
      searching.append_event(
          SessionEvent::ToolInvocation{kelvane::time::now_utc(), call, "search_sessions", arguments, {}});
      const auto found = kelvane::controller::search_sessions_tool(settings, arguments);
      if (i == 0) first = found.content.size();
      last = found.content.size();
      searching.append_event(SessionEvent::ToolResult{
          kelvane::time::now_utc(), call, "search_sessions", found.ok, found.content, {}});
    }
    state.PauseTiming();
    stdfs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["first_bytes"] = static_cast<double>(first);
  state.counters["last_bytes"] = static_cast<double>(last);
}
BENCHMARK(BM_RepeatedSearch)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
