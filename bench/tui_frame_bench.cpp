// Cost of one frame of the interactive interface with a long transcript:
// the Events rows, the selection's detail, the Inspector and the composer,
// painted and diffed into the in-memory terminal. The event loop draws at
// least every 50 ms and after every key, so a frame should stay well under
// that; the target is 4 ms at 10,000 entries.
#include <benchmark/benchmark.h>

#include <string>

#include "term/memory_backend.hpp"
#include "term/terminal.hpp"
#include "theme/theme.hpp"
#include "tui/view/frame.hpp"

namespace {

using namespace kelvane;

// A transcript of `count` entries as turns produce them: prompts, stages,
// tool requests, invocations and results (runs of background entries
// between them), replies and summaries.
tui::TuiState transcript_of(std::size_t count) {
  tui::TuiState state;
  state.session.id = "5f1c0e7a9b2d4c6e8f0a1b2c3d4e5f60";
  state.session.model = "m1";
  state.session.cwd = "/home/dev/project";
  const auto add = [&](std::string title, std::string body) {
    state.transcript.entries.push_back(tui::plain_entry(std::move(title), std::move(body)));
  };
  for (std::size_t i = 0; state.transcript.entries.size() < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 8) {
      case 0:
        add("You", "Please look at module " + n + " and fix the failing test in it; keep the change small.");
        break;
      case 1:
        add("Turn stage: running", "Waiting for the model.");
        break;
      case 2:
        add("Assistant tool request", "{\n  \"command\": \"make test MODULE=" + n + "\"\n}");
        break;
      case 3:
        add("Tool invocation (bash)", "{\n  \"command\": \"make test MODULE=" + n + "\"\n}");
        break;
      case 4:
        add("Tool result (bash)",
            "Summary: exit 0\n\n{\"command\": \"make test\", \"exit_code\": 0, \"stdout\": \"ok\"}");
        break;
      case 5:
        add("Context handle", "handle h" + n + " for src/module_" + n + ".cpp");
        break;
      case 6:
        add("Assistant",
            "Module " + n + " now passes its tests. The fault was an off-by-one in the loop bound.");
        break;
      default:
        add("Turn summary",
            "Status: stop\nChanged paths: src/module_" + n + ".cpp\nCommands: make test (exit 0)");
        break;
    }
  }
  state.transcript.raw_selection = state.transcript.entries.size() - 1;
  return state;
}

void draw_frames(benchmark::State& bench, tui::TuiState state, term::Size size) {
  const auto guard = theme::push_active(theme::ThemeName::Default);
  term::MemoryBackend backend(size);
  term::Terminal terminal(backend, term::ColorMode::Color);
  for (auto _ : bench) {
    terminal.draw([&](term::Frame& frame) { tui::draw(frame, state); });
  }
}

// Arguments: entries, Events shown (0/1), Inspector tab (0 Status, 1 Selection).
void BM_TuiFrame(benchmark::State& bench) {
  tui::TuiState state = transcript_of(static_cast<std::size_t>(bench.range(0)));
  if (bench.range(1) != 0) state.toggle_navigator();
  state.view.inspector_tab = bench.range(2) != 0 ? tui::InspectorTab::Selection : tui::InspectorTab::Status;
  state.sync_navigator_selection_with_raw();
  draw_frames(bench, std::move(state), term::Size{120, 40});
}
BENCHMARK(BM_TuiFrame)
    ->ArgNames({"entries", "events", "selection_tab"})
    ->Args({100, 1, 0})
    ->Args({1000, 1, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({10000, 1, 1})
    ->Args({50000, 1, 1})
    ->Unit(benchmark::kMicrosecond);

// The largest screen with the Events list shown.
void BM_TuiFrame300x100(benchmark::State& bench) {
  tui::TuiState state = transcript_of(10000);
  state.toggle_navigator();
  draw_frames(bench, std::move(state), term::Size{300, 100});
}
BENCHMARK(BM_TuiFrame300x100)->Unit(benchmark::kMicrosecond);

}  // namespace
