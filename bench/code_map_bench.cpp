// The code map over a git repository of 10 000 committed files (plus
// ignored build output and a node_modules tree):
//   build_code_map      the whole map: profile, walk, symbols, context
//                       handles, and the artifact stored (LSP probes off)
//   build_code_map_lsp  the same with the four `which` probes
//   sample              the walk and the symbol scan alone
//   walk_unpruned       the walk as written without pruning: every entry of
//                       .git and node_modules met and skipped one by one
// Target: a whole map in under 100 ms. KELVANE_BENCH_DIR says where the
// repository goes (default: the system's temporary directory); it is made
// once and kept.
//
//   cmake --build build/dev --target code_map_bench
//   taskset -c 2-7 build/dev/bench/code_map_bench

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agentic/code_map/code_map.hpp"
#include "process/process.hpp"
#include "walk/walk.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr int kMapDirs = 100;
constexpr int kMapFilesPerDir = 100;

stdfs::path map_bench_dir() {
  const char* dir = std::getenv("KELVANE_BENCH_DIR");
  return dir != nullptr ? stdfs::path(dir) : stdfs::temp_directory_path();
}

void map_setup_run(const stdfs::path& cwd, std::string program, std::vector<std::string> args) {
  const kelvane::process::Result r = kelvane::process::run({.program = std::move(program),
                                                            .args = std::move(args),
                                                            .cwd = cwd,
                                                            .env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}}});
  if (!r.success()) throw std::runtime_error("setup command failed: " + r.err.bytes);
}

// 10 000 committed files in 100 directories, a quarter of them sources
// that declare symbols, plus 3000 files of node_modules and build output.
stdfs::path map_repository() {
  const stdfs::path root = map_bench_dir() / "kelvane-bench-codemap-10k";
  if (stdfs::exists(root / ".complete")) return root;
  stdfs::remove_all(root);
  for (int d = 0; d < kMapDirs; ++d) {
    const stdfs::path dir = root / "pkg" / ("p" + std::to_string(d));
    stdfs::create_directories(dir);
    for (int f = 0; f < kMapFilesPerDir; ++f) {
      const bool source = f % 4 == 0;
      std::ofstream out(dir / ("m" + std::to_string(f) + (source ? ".py" : ".txt")));
      for (int l = 0; l < 40; ++l) {
        out << (source && l % 8 == 0 ? "def f" : "    value_") << l << "(x): return x\n";
      }
    }
  }
  for (int f = 0; f < 2000; ++f) {
    const stdfs::path dir = root / "node_modules" / ("m" + std::to_string(f / 50));
    stdfs::create_directories(dir);
    std::ofstream(dir / ("i" + std::to_string(f) + ".js")) << "function f() {}\n";
  }
  for (int f = 0; f < 1000; ++f) {
    const stdfs::path dir = root / "out";
    stdfs::create_directories(dir);
    std::ofstream(dir / ("o" + std::to_string(f) + ".o")) << "x";
  }
  std::ofstream(root / ".gitignore") << "/out/\nnode_modules/\n";
  std::ofstream(root / "pyproject.toml") << "[project]\nname = \"bench\"\n";
  map_setup_run(root, "git", {"init", "-q", "."});
  map_setup_run(root, "git", {"add", "-A"});
  map_setup_run(root, "git", {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "bench"});
  std::ofstream(root / ".complete") << "";
  return root;
}

kelvane::config::RuntimeConfig map_settings(kelvane::config::LspIndexing lsp) {
  const stdfs::path home = map_bench_dir() / "kelvane-bench-codemap-home";
  kelvane::config::RuntimeConfig settings;
  settings.paths.sessions_dir = home / "sessions";
  settings.paths.repo_profiles_dir = home / "profiles";
  settings.paths.state_db_path = home / "state.sqlite";
  settings.lsp_indexing = lsp;
  return settings;
}

void run_build(benchmark::State& state, kelvane::config::LspIndexing lsp) {
  const stdfs::path root = map_repository();
  const kelvane::config::RuntimeConfig settings = map_settings(lsp);
  std::size_t files = 0;
  std::size_t symbols = 0;
  for (auto _ : state) {
    const kelvane::agentic::CodeMapReport map = kelvane::agentic::build_code_map(settings, root);
    files = map.files_sampled.size();
    symbols = map.symbols.size();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["symbols"] = static_cast<double>(symbols);
}

void BM_BuildCodeMap(benchmark::State& state) { run_build(state, kelvane::config::LspIndexing::Off); }
BENCHMARK(BM_BuildCodeMap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_BuildCodeMapLsp(benchmark::State& state) { run_build(state, kelvane::config::LspIndexing::Auto); }
BENCHMARK(BM_BuildCodeMapLsp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_Sample(benchmark::State& state) {
  const stdfs::path root = map_repository();
  for (auto _ : state) {
    kelvane::agentic::RepositorySample sample = kelvane::agentic::sample_repository(root);
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_WalkUnpruned(benchmark::State& state) {
  const stdfs::path root = map_repository();
  constexpr std::array<std::string_view, 7> generated = {".git",   "dist",   ".next",       "build",
                                                         "target", ".cache", "node_modules"};
  std::size_t met = 0;
  for (auto _ : state) {
    std::size_t listed = 0;
    met = 0;
    kelvane::walk::Walker(root).run([&](const kelvane::walk::Entry& entry) {
      ++met;
      if (entry.depth == 0 || entry.is_dir()) return true;
      const std::string_view path = entry.path;
      for (std::string_view name : generated) {
        const std::string part = "/" + std::string(name) + "/";
        if (path.find(part) != std::string_view::npos) return true;
      }
      return ++listed < kelvane::agentic::kCodeMapMaxFiles;
    });
  }
  state.counters["entries_met"] = static_cast<double>(met);
}
BENCHMARK(BM_WalkUnpruned)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
