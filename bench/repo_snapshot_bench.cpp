// The repository snapshot of the hosted Rust audits against the same work
// done by hand in a shell pipeline, over a git repository of 10 000 files:
//   snapshot   repo_archive_base64 (git ls-files, name and lstat filters,
//              list file, tar, Base64 in memory)
//   pipeline   sh -c 'git ls-files -z ... | tar -cf - --null -T - | base64 -w0'
// Both hold the whole Base64 text at the end. Target: the snapshot within
// 1.2 times the pipeline. KELVANE_BENCH_DIR says where the repository goes
// (default: the system's temporary directory); it is made once and kept.
//
//   cmake --build build/bench --target repo_snapshot_bench
//   build/bench/bench/repo_snapshot_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/support/repo_snapshot.hpp"
#include "process/process.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

stdfs::path snapshot_bench_dir() {
  const char* dir = std::getenv("KELVANE_BENCH_DIR");
  return dir != nullptr ? stdfs::path(dir) : stdfs::temp_directory_path();
}

void run_or_throw(const stdfs::path& cwd, std::string program, std::vector<std::string> args) {
  const kelvane::process::Result r = kelvane::process::run({.program = std::move(program),
                                                            .args = std::move(args),
                                                            .cwd = cwd,
                                                            .env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}}});
  if (!r.success()) throw std::runtime_error("setup command failed: " + r.err.bytes);
}

// 10 000 committed source files of 0.5 to 4 KB in 100 directories, plus a
// few secrets and build output that the snapshot leaves out.
stdfs::path snapshot_repository() {
  const stdfs::path root = snapshot_bench_dir() / "kelvane-bench-repo-10k";
  if (stdfs::exists(root / ".complete")) return root;
  stdfs::remove_all(root);
  for (int d = 0; d < kDirs; ++d) {
    const stdfs::path dir = root / "crates" / ("c" + std::to_string(d)) / "src";
    stdfs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::ofstream out(dir / ("m" + std::to_string(f) + ".rs"));
      const int lines = 16 + (d * 31 + f * 17) % 100;
      for (int l = 0; l < lines; ++l) out << "pub fn f" << l << "() -> u64 { " << d * f + l << " }\n";
    }
  }
  std::ofstream(root / ".env") << "TOKEN=1\n";
  std::ofstream(root / "server.key") << "key\n";
  run_or_throw(root, "git", {"init", "-q", "."});
  run_or_throw(root, "git", {"add", "-A"});
  run_or_throw(root, "git", {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "bench"});
  std::ofstream(root / ".complete") << "";
  return root;
}

void BM_Snapshot(benchmark::State& state) {
  const stdfs::path root = snapshot_repository();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string archive = kelvane::app::repo_archive_base64(root);
    bytes = archive.size();
    benchmark::DoNotOptimize(archive);
  }
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_Pipeline(benchmark::State& state) {
  const stdfs::path root = snapshot_repository();
  const kelvane::process::Command command{
      .program = "/bin/sh",
      .args = {"-c",
               "git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T - | base64 -w0"},
      .cwd = root};
  std::size_t bytes = 0;
  for (auto _ : state) {
    kelvane::process::Result r = kelvane::process::run(command);
    if (!r.success()) state.SkipWithError("pipeline failed");
    bytes = r.out.bytes.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
