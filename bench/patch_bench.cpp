// The patch tool on a large file beside `git apply` on the same file and
// patch: 50 hunks spread over a 20 000-line file, once where the header
// says and once with every hunk displaced by a few lines. Measured: the
// whole tool call (read, parse, apply, backup, flushed atomic write; the
// backup is copied and flushed only by the first patch of a file), the
// parse and apply alone in memory, `git apply` (its process start
// included), and the atomic write with and without the flush, to show what
// the flush costs on this file system.
//
// Run by hand: ./patch_bench [--benchmark_filter=...]. The files live in a
// temporary directory (KELVANE_BENCH_DIR overrides it: the file system
// decides the cost of the flushed write).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "diff/apply.hpp"
#include "diff/patch.hpp"
#include "fs/atomic_file.hpp"
#include "process/process.hpp"
#include "tools/patch/patch_tools.hpp"
#include "tools/tool_executor.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr int kLines = 20'000;
constexpr int kHunks = 50;
/// Lines put in front of the file for the displaced runs.
constexpr int kDisplacement = 3;

struct Fixture {
  stdfs::path dir;
  std::string original;
  std::string displaced;
  /// The hunks alone, as the model sends them.
  std::string hunks;

  Fixture() {
    const char* base = std::getenv("KELVANE_BENCH_DIR");
    dir = stdfs::path(base ? base : stdfs::temp_directory_path().string()) / "kelvane-patch-bench";
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);

    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) {
      lines.push_back("    let value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7 % 1000) +
                      ", \"some text of a typical source line\");\n");
    }
    for (const auto& line : lines) original += line;
    for (int i = 0; i < kDisplacement; ++i) displaced += "// inserted " + std::to_string(i) + "\n";
    displaced += original;

    // Each hunk replaces two lines, adds one, with three lines of context
    // on either side.
    const int step = kLines / kHunks;
    int added_so_far = 0;
    for (int h = 0; h < kHunks; ++h) {
      const int first = h * step + step / 2;  // 0-based first context line
      hunks +=
          "@@ -" + std::to_string(first + 1) + ",8 +" + std::to_string(first + 1 + added_so_far) + ",9 @@\n";
      for (int k = 0; k < 3; ++k) hunks += " " + lines[first + k];
      hunks += "-" + lines[first + 3] + "-" + lines[first + 4];
      hunks += "+    let changed_a = 1;\n+    let changed_b = 2;\n+    let changed_c = 3;\n";
      for (int k = 5; k < 8; ++k) hunks += " " + lines[first + k];
      ++added_so_far;
    }
  }

  void put(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

const std::string& text_for(const benchmark::State& state) {
  return state.range(0) == 0 ? fixture().original : fixture().displaced;
}

void BM_PatchTool(benchmark::State& state) {
  const Fixture& f = fixture();
  const kelvane::tools::ToolExecutor executor{kelvane::config::RuntimeConfig{}};
  const std::string arguments = nlohmann::json{{"path", "file.rs"}, {"patch", f.hunks}}.dump();
  for (auto _ : state) {
    state.PauseTiming();
    f.put("file.rs", text_for(state));
    // The first patch of a file also makes (and flushes) its backup.
    if (state.range(1) == 1) stdfs::remove(f.dir / "file.rs.kelvane.bak");
    state.ResumeTiming();
    const auto result = kelvane::tools::apply_patch(executor.config(), f.dir, arguments);
    if (!result.ok) state.SkipWithError(result.content.c_str());
  }
}
BENCHMARK(BM_PatchTool)
    ->ArgNames({"displaced", "first_patch"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

void BM_GitApply(benchmark::State& state) {
  const Fixture& f = fixture();
  f.put("git.patch", "diff --git a/file.rs b/file.rs\n--- a/file.rs\n+++ b/file.rs\n" + f.hunks);
  const kelvane::process::Command command{"git", {"apply", "git.patch"}, f.dir};
  for (auto _ : state) {
    state.PauseTiming();
    f.put("file.rs", text_for(state));
    state.ResumeTiming();
    if (!kelvane::process::run(command).success()) state.SkipWithError("git apply failed");
  }
}
BENCHMARK(BM_GitApply)->ArgName("displaced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseAndApplyInMemory(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string patch_text = kelvane::tools::normalize_patch("file.rs", f.hunks);
  for (auto _ : state) {
    const auto patch = kelvane::diff::parse_patch(patch_text);
    auto result = kelvane::diff::apply_patch(text_for(state), patch);
    if (!result.ok()) state.SkipWithError("patch does not apply");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ParseAndApplyInMemory)->ArgName("displaced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AtomicWrite(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto durability =
      state.range(0) == 0 ? kelvane::fs::Durability::None : kelvane::fs::Durability::Flush;
  for (auto _ : state) kelvane::fs::atomic_write_bytes(f.dir / "written.rs", f.original, {durability});
}
BENCHMARK(BM_AtomicWrite)->ArgName("flush")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
