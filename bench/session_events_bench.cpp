// Writing and reading a 100 000-event log of a realistic mix of kinds, and a
// plain nlohmann::json::parse of the same lines for comparison. Reported as
// bytes per second of log text.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "session/record/session_event.hpp"

namespace {

using kelvane::session::ExecutionTrace;
using kelvane::session::SessionEvent;
using kelvane::session::ToolCallRecord;

// Generates one fixed list of session events, turns it into text lines, and times three jobs on
// that shared data: serializing the events, reading the lines back as events, and parsing them as
// plain JSON. Events and lines are each built on first use and then kept for the process, so every
// benchmark sees the same input. All three divide the same byte total by their time, which makes
// their rates comparable.
constexpr int kEventCount = 100000;

std::vector<SessionEvent> make_events() {
  std::vector<SessionEvent> events;
  events.reserve(kEventCount);
  auto at = kelvane::time::Timestamp{} + std::chrono::seconds(1714557600);
  const ExecutionTrace trace{"tree_0123456789abcdef0123456789abcdef", std::nullopt, std::nullopt, 0};
  const std::string chunk = "test result: ok. 42 passed; 0 failed; 0 ignored; finished in 0.31s\n";
  for (int i = 0; events.size() < kEventCount; ++i) {
    // Time advances once per turn, so all events of a turn carry the same timestamp.
    at += std::chrono::milliseconds(137);
    const std::string id = "call_" + std::to_string(i);
    // One turn: a prompt, a reply with two tool calls, their invocations,
    // output chunks and results, and a summary.
    events.push_back(
        SessionEvent::UserMessage{at, "Please run the tests in crates/core and fix what fails.", trace});
    SessionEvent::AssistantMessage reply{at,   "I'll look at the failing test first.", {}, {}, "tool_calls",
                                         trace};
    reply.tool_calls.push_back(ToolCallRecord{
        id, "read_file", nlohmann::json{{"path", "src/session/session_event.cpp"}, {"limit", 200}}});
    reply.tool_calls.push_back(ToolCallRecord{id + "b", "shell", nlohmann::json{{"command", "ctest -j8"}}});
    events.push_back(std::move(reply));
    events.push_back(SessionEvent::ToolInvocation{
        at, id, "shell", nlohmann::json{{"command", "ctest -j8"}, {"timeout_ms", 120000}}, trace});
    for (int k = 0; k < 4; ++k) {
      events.push_back(SessionEvent::ToolOutputChunk{at, id, "shell", "stdout", chunk, trace});
    }
    events.push_back(
        SessionEvent::ToolResult{at, id, "shell", true, std::string(600, 'x') + "\n" + chunk, trace});
    events.push_back(SessionEvent::TurnSummary{at, "completed", "2 tool calls", trace});
    // Turns 0, 10, 20 and so on get a tenth event, so ten turns yield 9 * 10 + 1 = 91 events.
    if (i % 10 == 0) {
      kelvane::repo_profile::VerificationRun run{"ctest -j8",
                                                 ".",
                                                 kelvane::repo_profile::WorkflowCategory::Test,
                                                 true,
                                                 0,
                                                 3120,
                                                 "100% tests passed",
                                                 "",
                                                 at,
                                                 3};
      events.push_back(SessionEvent::VerificationRun{at, run, trace});
    }
  }
  // The loop checks the size only between turns and could overshoot by up to nine events, which
  // this trims. At 100000 it lands exactly: 1098 groups of 91 make 99918, and nine more turns add
  // 10 + 8 * 9 = 82.
  events.resize(kEventCount);
  return events;
}

const std::vector<SessionEvent>& events() {
  static const auto all = make_events();
  return all;
}

// The first call also triggers events(). The strings hold no added line break.
const std::vector<std::string>& lines() {
  static const auto all = [] {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.to_json_text());
    return out;
  }();
  return all;
}

std::int64_t total_bytes() {
  std::int64_t n = 0;
  // The extra 1 is the newline that BM_WriteEvents appends after each event, so a 99-byte line
  // counts as 100.
  for (const auto& l : lines()) n += static_cast<std::int64_t>(l.size()) + 1;
  return n;
}

// Builds the events and their lines once, outside the timed loops.
void prepare() { (void)total_bytes(); }

void BM_WriteEvents(benchmark::State& state) {
  prepare();
  std::string log;
  // Reserving the whole log up front keeps buffer growth out of the timed loop; clear() then lets
  // each pass reuse the memory.
  log.reserve(static_cast<std::size_t>(total_bytes()));
  for (auto _ : state) {
    log.clear();
    for (const auto& e : events()) {
      e.append_json_text(log);
      log += '\n';
    }
    benchmark::DoNotOptimize(log.data());
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_WriteEvents)->Unit(benchmark::kMillisecond);

void BM_ReadEvents(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    std::size_t ok = 0;
    for (const auto& l : lines()) ok += kelvane::session::read_session_event(l) ? 1 : 0;
    // A single unreadable line turns the run into an error, so a partial read is not reported as a
    // valid rate.
    if (ok != lines().size()) state.SkipWithError("an event did not read back");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    std::size_t n = 0;
    // Summing the top-level sizes uses each parsed value, so the parse has a visible result.
    for (const auto& l : lines()) n += nlohmann::json::parse(l).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
