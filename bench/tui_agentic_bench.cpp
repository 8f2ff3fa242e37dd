// What the interface's loop costs while a three-worker agentic run works in
// the same process: each pass applies the run's progress events as they
// arrive, answers one key in the composer and draws the frame, as the loop
// does after a key. The run is real (workspaces, model turns, tools,
// verification) against the tests' stand-in model, whose workers each burn
// CPU in a shell command and stream a reply, so the loop competes with them
// for the machine. Runs are started one after another for as long as the
// benchmark goes. The target: a pass (key answered and frame drawn) under
// 4 ms, so a key is answered within the frame after it.
//
// Counters: mean and worst pass in microseconds, the 99th percentile, the
// passes over 4 ms, the most CPU time one pass used without and with
// reports to apply (a worst pass far above them waited for the machine),
// the progress events applied and the runs completed.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "session/store/session_store.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "term/keys.hpp"
#include "term/memory_backend.hpp"
#include "term/terminal.hpp"
#include "theme/theme.hpp"
#include "tui/input/event_loop.hpp"
#include "tui/input/key_dispatch.hpp"
#include "tui/turn/agentic_task.hpp"
#include "tui/view/frame.hpp"

namespace {

using namespace kelvane;
namespace hosted = kelvane::testing::hosted;
using Clock = std::chrono::steady_clock;

// The CPU time this thread has used: a pass far longer than its CPU time
// waited for the machine, not for the interface.
double thread_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

std::string last_role(const kelvane::testing::RecordedRequest& request) {
  const nlohmann::json body = request.json();
  const nlohmann::json& messages = body.at("messages");
  return messages.empty() ? "" : messages.back().value("role", "");
}

// A worker first runs a command that keeps a core busy for about a second,
// then streams a reply of many pieces and writes a file, then is done.
void serve_busy_workers(kelvane::testing::StandIn& svc) {
  hosted::serve_catalogue(svc);
  svc.on("POST", "/v1/chat/completions").handle([](const kelvane::testing::RecordedRequest& request) {
    const std::string role = last_role(request);
    if (role == "tool" && request.body.find("call_write") != std::string::npos)
      return hosted::answer("Done.");
    if (role == "tool") {
      std::vector<kelvane::testing::BodyStep> steps;
      for (int i = 0; i < 200; ++i) {
        steps.emplace_back(hosted::content_delta("piece " + std::to_string(i) + " "));
        if (i % 20 == 0) steps.emplace_back(kelvane::testing::pause(std::chrono::milliseconds(20)));
      }
      steps.emplace_back(hosted::tool_call_start(0, "call_write", "write_file"));
      steps.emplace_back(hosted::tool_call_arguments(0, R"({"path":"feature.txt","content":"feature\n"})"));
      steps.emplace_back(hosted::finish("tool_calls"));
      steps.emplace_back(hosted::done());
      return kelvane::testing::Reply::sse(std::move(steps));
    }
    return hosted::calls("call_busy", "bash",
                         R"({"command":"i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done"})");
  });
}

struct Rig {
  Rig() : store(dir.path() / "sessions") {
    std::filesystem::create_directories(source());
    std::ofstream(source() / "Makefile") << "test:\n\t@true\n";
    for (int i = 0; i < 200; ++i) {
      std::ofstream(source() / ("file_" + std::to_string(i) + ".txt")) << std::string(2000, 'x') << "\n";
    }
    serve_busy_workers(svc);
    settings.api_base_url = svc.base_url();
    settings.api_key = "k1";
    settings.model = "m1";
    settings.shell = "/bin/bash";
    settings.safety_mode = config::SafetyMode::Autonomous;
    settings.interaction_mode = config::InteractionMode::Apply;
    settings.command_timeout_secs = 60;
    settings.parallel_agent_limit = 3;
    settings.auto_merge_safe = false;
    settings.paths.state_db_path = dir.path() / "data" / "state.sqlite";
    settings.paths.skills_dir = dir.path() / "skills";
    settings.paths.repo_profiles_dir = dir.path() / "profiles";
    settings.paths.sessions_dir = dir.path() / "sessions";
  }
  std::filesystem::path source() const { return dir.path() / "repo"; }

  kelvane::testing::TempDir dir;
  kelvane::testing::StandIn svc;
  session::SessionStore store;
  config::RuntimeConfig settings;
};

tui::TuiState state_with_history(const session::SessionMetadata& metadata, std::size_t entries) {
  std::vector<tui::TranscriptEntry> transcript;
  for (std::size_t i = 0; i < entries; ++i) {
    transcript.push_back(tui::plain_entry(i % 2 == 0 ? "You" : "Assistant",
                                          "message " + std::to_string(i) + " with a few words of text"));
  }
  return tui::TuiState::with_transcript(metadata, "m1", {}, config::SafetyMode::Autonomous,
                                        config::ReasoningMode::Standard, config::BusyInputMode::Queue,
                                        std::move(transcript));
}

// Arguments: entries of history; Events list shown (1) or hidden (0).
void BM_LoopPassDuringAgenticRun(benchmark::State& bench) {
  Rig rig;
  const auto guard = theme::push_active(theme::ThemeName::Default);
  session::SessionHandle session =
      rig.store.create_session({.cwd = rig.source(), .model = "m1", .api_base_url = rig.svc.base_url()});
  controller::Controller controller(rig.settings);
  tui::TuiState state = state_with_history(session.snapshot(), static_cast<std::size_t>(bench.range(0)));
  state.view.navigator_visible = bench.range(1) != 0;
  tui::LoopChannels channels = tui::LoopChannels::open();
  tui::LoopContext ctx{
      rig.store, controller, session, state, channels.runtime_sender, channels.approval_sender};
  term::MemoryBackend backend(term::Size{120, 40});
  term::Terminal terminal(backend, term::ColorMode::Color);

  std::vector<double> passes_us;
  double max_cpu_us = 0;
  double max_cpu_us_with_events = 0;
  std::size_t events = 0;
  std::size_t runs = 0;
  std::size_t keys = 0;
  const auto start_run = [&] {
    tui::start_agentic_task(controller, session, rig.store, channels.runtime_sender, state,
                            "Add the feature.");
  };
  // The screen is already drawn when a run starts: its first full paint is
  // not a pass.
  terminal.draw([&](term::Frame& frame) { tui::draw(frame, state); });
  start_run();
  for (auto _ : bench) {
    // A run that has ended makes way for the next one; starting it is not
    // a pass of the loop.
    if (!state.turn.active && state.turn.unsettled && state.turn.unsettled->is_set()) {
      bench.PauseTiming();
      state.turn.unsettled.reset();
      ++runs;
      start_run();
      bench.ResumeTiming();
    }
    const Clock::time_point began = Clock::now();
    const double cpu_began = thread_cpu_us();
    bool applied = false;
    while (auto next = channels.runtime_receiver.try_recv().value) {
      state.apply_runtime_event(std::move(*next));
      ++events;
      applied = true;
    }
    // Typing and rubbing out keep the composer short.
    const term::KeyEvent key = keys++ % 2 == 0 ? term::KeyEvent{.code = term::KeyCode::Char, .ch = U'x'}
                                               : term::KeyEvent{.code = term::KeyCode::Backspace};
    benchmark::DoNotOptimize(tui::dispatch_key(ctx, key));
    terminal.draw([&](term::Frame& frame) { tui::draw(frame, state); });
    passes_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    const double cpu_us = thread_cpu_us() - cpu_began;
    (applied ? max_cpu_us_with_events : max_cpu_us) =
        std::max(applied ? max_cpu_us_with_events : max_cpu_us, cpu_us);
    // The loop waits for input between passes; a little pause lets the run
    // go on as it would.
    bench.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    bench.ResumeTiming();
  }
  // Stops the run still going and waits for it.
  if (state.turn.task) state.turn.task->request_stop();
  state.turn.task.reset();

  std::sort(passes_us.begin(), passes_us.end());
  double sum = 0;
  for (const double us : passes_us) sum += us;
  if (!passes_us.empty()) {
    bench.counters["mean_us"] = sum / static_cast<double>(passes_us.size());
    bench.counters["p99_us"] = passes_us[passes_us.size() * 99 / 100];
    bench.counters["max_us"] = passes_us.back();
    bench.counters["max_cpu_us"] = max_cpu_us;
    bench.counters["max_cpu_us_events"] = max_cpu_us_with_events;
    bench.counters["over_4ms"] =
        static_cast<double>(passes_us.end() - std::upper_bound(passes_us.begin(), passes_us.end(), 4000.0));
  }
  bench.counters["events"] = static_cast<double>(events);
  bench.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_LoopPassDuringAgenticRun)
    ->ArgNames({"entries", "events"})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
