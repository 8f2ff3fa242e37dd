/*
 * Starts one agentic run on a spawned task, waits until it finishes or a signal arrives, and then
 * leaves by one of two paths. A finished run is joined, its report printed and the session closed
 * as completed. An interrupted run is stopped and waited for, then the interruption is recorded,
 * the session closed and the workspaces removed. The task and the waiting caller share one
 * `RunWorkspaces`, from which the caller learns what to remove. The report text is built by
 * functions that print nothing themselves.
 */
#include "app/commands/agentic/agentic_run_command.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "agentic/run_agentic.hpp"
#include "app/support/runtime.hpp"
#include "app/support/session_selection.hpp"
#include "app/support/session_upkeep.hpp"
#include "controller/controller.hpp"
#include "error/panic.hpp"
#include "log/best_effort.hpp"
#include "process/interrupt_listener.hpp"
#include "task/task.hpp"

namespace kelvane::app {

// The number shown is what `worker_count` makes of the configured limit, not the raw setting.
std::string agentic_launch_line(std::uint64_t parallel_agent_limit) {
  return "agentic> launching up to " + std::to_string(agentic::worker_count(parallel_agent_limit)) +
         " isolated worker(s)";
}

std::string format_agentic_report(const agentic::AgenticRunReport& report, std::uint64_t elapsed_ms) {
  return "agentic> " + report.status + " in " + std::to_string(elapsed_ms) + " ms\n" +
         format_agentic_result_lines(report);
}

// A workstream "a" with status "done", safe to merge, two changed files and the risks "x" and "y"
// gives "agent> a done safe=true changes=2 risk=x; y". Without risk reasons the " risk=" part is
// left out.
std::string format_agentic_result_lines(const agentic::AgenticRunReport& report) {
  std::string out;
  for (const agentic::WorkstreamReport& ws : report.workstreams) {
    out += "agent> " + ws.id + " " + ws.status + " safe=" + (ws.safe_to_merge ? "true" : "false") +
           " changes=" + std::to_string(ws.changed_files.size());
    if (!ws.risk_reasons.empty()) {
      out += " risk=";
      for (std::size_t i = 0; i < ws.risk_reasons.size(); ++i) {
        if (i > 0) out += "; ";
        out += ws.risk_reasons[i];
      }
    }
    out += "\n";
  }
  if (report.merged_workstream_id) {
    out += "merge> auto-merged " + *report.merged_workstream_id + "\n";
  } else {
    out += "merge> no worker met safe auto-merge criteria\n";
  }
  out += "trust> " + report.trust_report.score + "\n";
  if (report.pr_package_id) out += "pr> package artifact " + *report.pr_package_id + "\n";
  return out;
}

int run_agentic_cli(const CommandContext& ctx, config::RuntimeConfig settings,
                    const session::SessionStore& store, std::string prompt,
                    const session::SessionHandle& session) {
  // Comes before the launch line, the controller and the run's inputs take anything from
  // `settings`, so that a change made here reaches all of them.
  validate_model_and_take_limits(settings);
  (void)record_repo_profile_loaded(session, settings.paths.repo_profiles_dir);
  ctx.out.print("Session " + session.snapshot().id + "\n");
  ctx.out.print(agentic_launch_line(settings.parallel_agent_limit) + "\n");
  // A steady clock, so that a change of the system time during the run can't distort the elapsed
  // time.
  const auto started = std::chrono::steady_clock::now();
  const controller::Controller controller(settings);

  // Listening before the run starts, so that a stop that comes while the
  // first workspace is made still reaches every workstream.
  const process::InterruptListener interrupts;
  // Shared ownership keeps the object alive for both sides: the task holds one reference through
  // its inputs, and this function needs it after the task has ended.
  const auto workspaces = std::make_shared<agentic::RunWorkspaces>();
  // The closure is `mutable` because its call moves `inputs` out, so it can be called only once.
  task::JoinHandle<agentic::AgenticRunReport> run = task::spawn(
      [inputs = agentic::AgenticRunInputs{.config = settings,
                                          .store = store,
                                          .task = prompt,
                                          .session = session,
                                          .events = std::nullopt,
                                          .workspaces = workspaces}](std::stop_token stop) mutable {
        return agentic::run_agentic(std::move(inputs), std::move(stop));
      });

  // The wait ends when the run finishes or when the listener's token is triggered; a status other
  // than `Ready` is taken as an interruption.
  const bool interrupted = run.wait_finished(interrupts.token()) != task::WaitStatus::Ready;
  if (!interrupted) {
    agentic::AgenticRunReport report;
    try {
      report = run.join();
    } catch (const Error& e) {
      // Only the run's own message: the chain of its causes is not kept.
      throw Error(e.what());
    } catch (const Panic& panic) {
      // A panic in the run leaves here as an ordinary `Error`, so that callers have one type to
      // handle.
      throw Error(panic.message());
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ctx.out.print_outside(format_agentic_report(report, static_cast<std::uint64_t>(elapsed.count())));
    close_and_push(session, "completed");
    return 0;
  }

  (void)ctx.out.write("\nInterrupted. Recording turn interruption...\n");
  // Every wait of a workstream (the model stream, a tool, a verification
  // command, git) ends at once on a stop and kills its process group, so
  // the run is waited for: its workspaces are removed only once nothing
  // works in them any more.
  run.request_stop();
  (void)run.wait_finished({});
  // The result of a stopped run is dropped. An exception from it is logged and goes no further, as
  // it would otherwise skip the recording, closing and removal below.
  try {
    (void)run.join();
  } catch (...) {
    log::best_effort_failed("kelvane::agentic", "end interrupted agentic run");
  }
  controller.record_shutdown_interrupt(session);
  close_and_push(session, "interrupted");
  agentic::remove_run_workspaces(settings, *workspaces);
  // The shell convention for an end by signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
  return 128 + interrupts.signal();
}

}  // namespace kelvane::app
