// What a streamed reply costs the interface between two frames: a burst of
// 1000 deltas applied to the state in one drain, then one frame drawn from
// it (target: well under 16 ms together), with a transcript of some history
// behind it, the Events list shown or hidden.
#include <benchmark/benchmark.h>

#include <string>

#include "controller/runtime_event.hpp"
#include "term/terminal.hpp"
#include "tui/state.hpp"
#include "tui/view/frame.hpp"

namespace {

using namespace kelvane;

// Takes the frames and only counts their bytes.
class FrameSink : public term::Backend {
 public:
  term::Size size() override { return term::Size{160, 48}; }
  void write(std::string_view bytes) override { written += bytes.size(); }
  term::InputEvent read_event(task::Deadline, std::stop_token) override { return {}; }
  void wake() override {}
  std::size_t written = 0;
};

tui::TuiState state_with_history(std::size_t entries, bool events_shown) {
  session::SessionMetadata metadata;
  metadata.id = "0123456789abcdef0123456789abcdef";
  metadata.model = "m1";
  metadata.cwd = "/work/project";
  std::vector<tui::TranscriptEntry> transcript;
  for (std::size_t i = 0; i < entries; ++i) {
    transcript.push_back(tui::plain_entry(i % 2 == 0 ? "You" : "Assistant",
                                          "message " + std::to_string(i) + " with a few words of text"));
  }
  tui::TuiState state = tui::TuiState::with_transcript(metadata, "m1", {}, config::SafetyMode::Autonomous,
                                                       config::ReasoningMode::Standard,
                                                       config::BusyInputMode::Queue, std::move(transcript));
  state.turn.active = true;
  state.view.navigator_visible = events_shown;
  return state;
}

void BM_DeltaBurstThenFrame(benchmark::State& bench) {
  const auto history = static_cast<std::size_t>(bench.range(0));
  FrameSink sink;
  term::Terminal terminal(sink, term::ColorMode::Color);
  session::ExecutionTrace trace;
  trace.call_tree_id = "tree_1";
  for (auto _ : bench) {
    bench.PauseTiming();
    tui::TuiState state = state_with_history(history, bench.range(1) != 0);
    bench.ResumeTiming();
    for (int i = 0; i < 1000; ++i) {
      state.apply_runtime_event(controller::RuntimeEvent::AssistantDelta{.content = "word ", .trace = trace});
    }
    terminal.draw([&state](term::Frame& frame) { tui::draw(frame, state); });
    benchmark::DoNotOptimize(sink.written);
  }
}
// Arguments: entries of history, Events list shown (1) or hidden (0).
BENCHMARK(BM_DeltaBurstThenFrame)
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
