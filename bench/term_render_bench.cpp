// Cost of drawing a frame with the terminal toolkit: painting the cell
// buffer, comparing it with the frame before and encoding the changes, for
// a large terminal (300x100) painted in full (first frame, after a resize)
// and for the common case of one changed line (a streamed reply growing).
#include <benchmark/benchmark.h>

#include <string>

#include "term/terminal.hpp"

namespace {

using namespace kelvane::term;

// Takes the frames and only counts their bytes.
class CountingBackend : public Backend {
 public:
  Size size() override { return Size{300, 100}; }
  void write(std::string_view bytes) override { written += bytes.size(); }
  InputEvent read_event(kelvane::task::Deadline, std::stop_token) override { return {}; }
  void wake() override {}
  std::size_t written = 0;
};

// A busy screen: every row full of text in a few colours, bold and dim.
void paint(Frame& f, int changed_row, int variant) {
  static const Style styles[] = {
      Style{}.foreground(Color::rgb(220, 220, 220)).background(Color::rgb(30, 30, 40)),
      Style{}.foreground(Color::rgb(120, 200, 120)).background(Color::rgb(30, 30, 40)).with(kBold),
      Style{}.foreground(Color::rgb(150, 150, 150)).background(Color::rgb(30, 30, 40)).with(kDim),
  };
  const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ";
  const Size size = f.buffer.size();
  for (std::uint16_t y = 0; y < size.height; ++y) {
    std::uint16_t x = 0;
    for (int i = 0; x < size.width; ++i) {
      const std::string text = y == changed_row ? words.substr(static_cast<std::size_t>(variant % 7)) : words;
      x = f.buffer.set_string(x, y, text, styles[(y + i) % 3]);
    }
  }
  f.cursor = Position{4, static_cast<std::uint16_t>(size.height - 2)};
}

void BM_TermFullFrame300x100(benchmark::State& state) {
  CountingBackend backend;
  Terminal terminal(backend, ColorMode::Color);
  for (auto _ : state) {
    terminal.invalidate();
    terminal.draw([](Frame& f) { paint(f, -1, 0); });
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(backend.written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TermFullFrame300x100)->Unit(benchmark::kMicrosecond);

void BM_TermOneLineChange300x100(benchmark::State& state) {
  CountingBackend backend;
  Terminal terminal(backend, ColorMode::Color);
  terminal.draw([](Frame& f) { paint(f, 50, 0); });
  backend.written = 0;
  int variant = 0;
  for (auto _ : state) {
    ++variant;
    terminal.draw([&](Frame& f) { paint(f, 50, variant); });
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(backend.written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TermOneLineChange300x100)->Unit(benchmark::kMicrosecond);

}  // namespace
