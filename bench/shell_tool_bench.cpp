// What the "bash" tool costs beyond the shell's own start: `true` run
// through the tool (argument reading, the command guards, the workspace
// check, the process runner, the result's JSON) against the same
// `$SHELL -lc true` spawned directly with posix_spawn and waited for, and
// through the bare process runner. The target is under 2 ms of overhead.
//
// Run by hand: ./shell_tool_bench. The shell is $SHELL, else /bin/sh. A
// login shell's start depends on the profile files it reads (seconds on
// some machines): HOME=/empty/dir keeps ~/.profile out, and SHELL=/bin/true
// leaves only the spawning, which shows the overhead most clearly.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/secret_variables.hpp"
#include "process/process.hpp"
#include "tools/shell/command_guards.hpp"
#include "tools/shell/shell_tools.hpp"
#include "tools/tool_executor.hpp"

extern char** environ;

namespace {

std::string shell() {
  const char* s = std::getenv("SHELL");
  return s != nullptr && *s != '\0' ? s : "/bin/sh";
}

std::filesystem::path workspace() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "kelvane-shell-bench";
    std::filesystem::create_directories(d);
    return std::filesystem::canonical(d);
  }();
  return dir;
}

/// Runs `$SHELL -lc true` with posix_spawn and waits for it: the floor.
void spawn_shell_directly(const std::string& program) {
  char arg0[] = "sh";
  char arg1[] = "-lc";
  char arg2[] = "true";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration runs the shell three ways back to back, so that a busy
// machine slows all three alike; the counters are medians in milliseconds,
// and "overhead" is the median of the paired differences tool - direct.
void BM_SideBySide(benchmark::State& state) {
  const std::string program = shell();
  const std::filesystem::path root = workspace();
  kelvane::config::RuntimeConfig config;
  config.shell = program;
  const kelvane::tools::ToolExecutor executor(config);
  const kelvane::tools::OutputHandler on_output = [](std::string, std::string) {};
  kelvane::process::Command command;
  command.program = program;
  command.args = {"-lc", "true"};
  command.cwd = root;
  command.env_remove = kelvane::config::secret_variable_names();
  kelvane::process::RunOptions options;
  options.timeout = std::chrono::seconds(120);

  std::vector<double> direct, runner, tool, overhead;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    spawn_shell_directly(program);
    direct.push_back(ms_since(t));

    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kelvane::process::run(command, options));
    runner.push_back(ms_since(t));

    t = std::chrono::steady_clock::now();
    const auto result =
        kelvane::tools::bash(executor.config(), root, R"({"command": "true"})", on_output, {});
    tool.push_back(ms_since(t));
    if (!result.ok) {
      state.SkipWithError(result.content.c_str());
      return;
    }
    overhead.push_back(tool.back() - direct.back());
  }
  state.counters["direct_ms"] = median(direct);
  state.counters["runner_ms"] = median(runner);
  state.counters["tool_ms"] = median(tool);
  state.counters["overhead_ms"] = median(overhead);
}
BENCHMARK(BM_SideBySide)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

// The guards alone on a typical command, as `bash` applies them before it
// starts the shell.
void BM_GuardsOnly(benchmark::State& state) {
  const std::filesystem::path root = workspace();
  const std::string command = "cd src && cargo test --workspace 2>&1 | tail -n 50";
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvane::tools::classify_shell_command(command));
    benchmark::DoNotOptimize(kelvane::tools::workspace_escape_reason(root, command));
  }
}
BENCHMARK(BM_GuardsOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
