// The file reading tools against ripgrep, side by side in one run:
//   walk      the whole walk of list_files (no limit) / `rg --files`
//   list      the list_files tool as the model calls it (limit 1000)
//   literal   search for a plain text / `rg -F`
//   regex     search for an expression / `rg`
// over /usr/include and a generated tree of 100 000 files, each ripgrep run
// twice: on all cores and on one (-j1). The path-taking tools are also timed
// one call at a time in a small workspace (`calls/...`: read, write, patch,
// create and delete, rename, a file four directories deep), where resolving
// and opening the path is most of the cost. Both sides report hidden files and
// honour ignore files alike. bench/file_tools.sh runs this, then measures the
// peak memory of a search over a tree holding a 1 GB sparse file, ours
// (`--peak-search literal|regex`) and ripgrep's; it installs ripgrep when
// it is missing. KELVANE_BENCH_DIR says where the generated trees go (default: the
// system's temporary directory); they are made once and kept.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/runtime_config.hpp"
#include "process/process.hpp"
#include "tools/file/file_tools.hpp"
#include "tools/patch/patch_tools.hpp"
#include "tools/search/search_tools.hpp"
#include "tools/search/workspace_walk.hpp"
#include "tools/tool_executor.hpp"
#include "tools/workspace_paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using kelvane::tools::ToolExecutor;

// Rare in both trees, so that every file is searched.
constexpr const char* kLiteral = "kelvane_bench_needle";
constexpr const char* kRegex = "kelvane_[a-z]+_needle\\d+";

// Joined by appending: g++ 12 warns wrongly (-Wrestrict) about "a" + b.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out.append(part);
  return out;
}

stdfs::path bench_dir() {
  const char* dir = std::getenv("KELVANE_BENCH_DIR");
  return dir != nullptr ? stdfs::path(dir) : stdfs::temp_directory_path();
}

// 100 000 files of source-like text in 1 000 directories, a few ignore
// files among them, and a handful of needles.
stdfs::path generated_tree() {
  const stdfs::path root = bench_dir() / "kelvane-bench-tree-100k";
  if (stdfs::exists(root / ".complete")) return root;
  stdfs::remove_all(root);
  std::mt19937 rng(7);
  const char* const words[] = {"int",    "return", "static", "const", "value", "struct",
                               "buffer", "size_t", "if",     "else",  "for",   "while",
                               "void",   "char",   "node",   "next",  "count"};
  for (int d = 0; d < 1000; ++d) {
    const stdfs::path dir =
        root / joined({"d", std::to_string(d / 100)}) / joined({"s", std::to_string(d % 100)});
    stdfs::create_directories(dir);
    if (d % 50 == 0) std::ofstream(dir / ".gitignore") << "*.tmp\nbuild/\n";
    for (int f = 0; f < 100; ++f) {
      std::ofstream out(dir / joined({"f", std::to_string(f), f % 10 == 0 ? ".h" : ".c"}));
      const int lines = 10 + static_cast<int>(rng() % 60);
      for (int l = 0; l < lines; ++l) {
        for (int w = 0; w < 6; ++w) out << words[rng() % std::size(words)] << (w == 5 ? ";\n" : " ");
      }
      if (d % 97 == 0 && f == 3) out << "kelvane_bench_needle kelvane_xy_needle42\n";
    }
  }
  std::ofstream(root / ".complete") << "";
  return root;
}

// Small text files beside a 1 GB sparse file: a line of a billion NUL
// characters, which is valid UTF-8 text.
stdfs::path sparse_tree() {
  const stdfs::path root = bench_dir() / "kelvane-bench-sparse";
  if (stdfs::exists(root / ".complete")) return root;
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  for (int f = 0; f < 100; ++f)
    std::ofstream(root / joined({"f", std::to_string(f), ".txt"})) << "some text\n";
  const int fd = ::open((root / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, 1LL << 30) != 0) std::abort();
  ::close(fd);
  std::ofstream(root / ".complete") << "";
  return root;
}

std::string rg_program() {
  const char* rg = std::getenv("KELVANE_BENCH_RG");
  return rg != nullptr ? rg : "rg";
}

// ripgrep's output is drained but not kept, as the tools keep theirs.
void run_rg(benchmark::State& state, std::vector<std::string> args) {
  args.insert(args.begin(), "--hidden");
  for (auto _ : state) {
    const auto r = kelvane::process::run({.program = rg_program(), .args = args},
                                         {.max_stdout_bytes = 0, .max_stderr_bytes = 4096});
    if (!r.exit_code || *r.exit_code > 1) state.SkipWithError(joined({"rg failed: ", r.err.bytes}).c_str());
    state.counters["out_bytes"] = static_cast<double>(r.out.total_bytes);
  }
}

ToolExecutor executor() {
  kelvane::config::RuntimeConfig settings;
  settings.workspace_guard = kelvane::config::WorkspaceGuard::Strict;
  return ToolExecutor(settings);
}

struct Tree {
  const char* name;
  std::function<stdfs::path()> path;
};
const Tree kTrees[] = {{"usr_include", [] { return stdfs::path("/usr/include"); }},
                       {"generated_100k", generated_tree}};

// A small workspace for the one-call benchmarks: a 200-line file four
// directories down.
stdfs::path call_workspace() {
  const stdfs::path root = bench_dir() / "kelvane-bench-calls";
  stdfs::remove_all(root);
  stdfs::create_directories(root / "a/b/c/d");
  std::ofstream out(root / "a/b/c/d/file.txt");
  for (int l = 0; l < 200; ++l) out << "line " << l << " of some source text;\n";
  return root;
}

std::string tool_args(const nlohmann::json& args) { return args.dump(); }

void register_calls() {
  using Body = std::function<void(const ToolExecutor&, const stdfs::path&)>;
  const std::pair<const char*, Body> calls[] = {
      {"calls/read_file",
       [](const ToolExecutor& tools, const stdfs::path& root) {
         benchmark::DoNotOptimize(
             kelvane::tools::read_file(tools.config(), root, tool_args({{"path", "a/b/c/d/file.txt"}})));
       }},
      {"calls/write_file",
       [](const ToolExecutor& tools, const stdfs::path& root) {
         benchmark::DoNotOptimize(kelvane::tools::write_file(
             tools.config(), root, tool_args({{"path", "a/b/c/d/out.txt"}, {"content", "some text\n"}})));
       }},
      {"calls/apply_patch",
       [](const ToolExecutor& tools, const stdfs::path& root) {
         for (const char* patch : {"@@ -3 +3 @@\n-line 2 of some source text;\n+line two;\n",
                                   "@@ -3 +3 @@\n-line two;\n+line 2 of some source text;\n"}) {
           const auto r = kelvane::tools::apply_patch(
               tools.config(), root, tool_args({{"path", "a/b/c/d/file.txt"}, {"patch", patch}}));
           if (!r.ok) std::abort();
         }
       }},
      {"calls/create_delete",
       [](const ToolExecutor& tools, const stdfs::path& root) {
         benchmark::DoNotOptimize(
             kelvane::tools::create_dir(tools.config(), root, tool_args({{"path", "a/b/c/d/e/f"}})));
         benchmark::DoNotOptimize(kelvane::tools::write_file(
             tools.config(), root, tool_args({{"path", "a/b/c/d/e/f/new.txt"}, {"content", "x"}})));
         benchmark::DoNotOptimize(
             kelvane::tools::delete_file(tools.config(), root, tool_args({{"path", "a/b/c/d/e/f/new.txt"}})));
       }},
      {"calls/rename_file",
       [](const ToolExecutor& tools, const stdfs::path& root) {
         benchmark::DoNotOptimize(kelvane::tools::rename_file(
             tools.config(), root, tool_args({{"from", "a/b/c/d/file.txt"}, {"to", "a/b/c/moved.txt"}})));
         benchmark::DoNotOptimize(kelvane::tools::rename_file(
             tools.config(), root, tool_args({{"from", "a/b/c/moved.txt"}, {"to", "a/b/c/d/file.txt"}})));
       }},
  };
  for (const auto& [name, body] : calls) {
    benchmark::RegisterBenchmark(name,
                                 [body](benchmark::State& state) {
                                   const stdfs::path root = call_workspace();
                                   const ToolExecutor tools = executor();
                                   for (auto _ : state) body(tools, root);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

void register_all() {
  register_calls();
  for (const Tree& tree : kTrees) {
    const std::string t = tree.name;
    const auto path = tree.path;
    benchmark::RegisterBenchmark(
        joined({"walk/tool/", t}).c_str(),
        [path](benchmark::State& state) {
          const stdfs::path root = path();
          for (auto _ : state) {
            std::size_t entries = 0;
            kelvane::tools::workspace_walk(root, root).run([&](const kelvane::walk::Entry& e) {
              std::string shown = kelvane::tools::display_path(root, stdfs::path(e.path));
              benchmark::DoNotOptimize(shown);
              ++entries;
              return true;
            });
            state.counters["entries"] = static_cast<double>(entries);
          }
        })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (const char* jobs : {"", "-j1"}) {
      const std::string j = jobs;
      benchmark::RegisterBenchmark(joined({"walk/rg", j, "/", t}).c_str(),
                                   [path, j](benchmark::State& state) {
                                     std::vector<std::string> args = {"--files", path().string()};
                                     if (!j.empty()) args.insert(args.begin(), j);
                                     run_rg(state, args);
                                   })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(
        joined({"list/tool/", t}).c_str(),
        [path](benchmark::State& state) {
          const stdfs::path root = path();
          const ToolExecutor tools = executor();
          for (auto _ : state)
            benchmark::DoNotOptimize(kelvane::tools::list_files(tools.config(), root, R"({"limit": 1000})"));
        })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

    for (const auto& [kind, pattern, rg_flag] :
         {std::tuple{"literal", kLiteral, "-F"}, std::tuple{"regex", kRegex, "-e"}}) {
      const std::string k = kind;
      const std::string p = pattern;
      const std::string flag = rg_flag;
      benchmark::RegisterBenchmark(
          joined({"search_", k, "/tool/", t}).c_str(),
          [path, p](benchmark::State& state) {
            const stdfs::path root = path();
            const ToolExecutor tools = executor();
            const std::string args = nlohmann::json{{"pattern", p}, {"limit", 500}}.dump();
            for (auto _ : state) {
              const auto result = kelvane::tools::search(tools.config(), root, args);
              state.counters["matches"] = static_cast<double>(
                  nlohmann::json::parse(result.content).at("details").at("matches").size());
            }
          })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      for (const char* jobs : {"", "-j1"}) {
        const std::string j = jobs;
        benchmark::RegisterBenchmark(joined({"search_", k, "/rg", j, "/", t}).c_str(),
                                     [path, j, p, flag](benchmark::State& state) {
                                       std::vector<std::string> args = {flag, p, path().string()};
                                       if (!j.empty()) args.insert(args.begin(), j);
                                       run_rg(state, args);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One search over the sparse tree and nothing else, for bench/file_tools.sh
  // to measure the peak memory of a fresh process.
  if (argc == 3 && std::string(argv[1]) == "--peak-search") {
    const std::string pattern = std::string(argv[2]) == "regex" ? kRegex : kLiteral;
    const auto result = kelvane::tools::search(executor().config(), sparse_tree(),
                                               nlohmann::json{{"pattern", pattern}}.dump());
    std::printf("%s\n", result.summary.c_str());
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--sparse-tree") {
    std::printf("%s\n", sparse_tree().c_str());
    return 0;
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
