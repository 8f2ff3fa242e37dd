#pragma once
// One agentic run: a task fanned out into up to three workstreams that run
// in parallel, each in its own isolated workspace with its own controller
// and session; their reports joined in worker order; the first safe one
// merged into the source tree when the settings ask for it; the code map,
// the trust report and a pull-request package made for the run; the
// workspaces that no later merge needs removed (those of workstreams that
// failed, made no changes or were merged), the others kept; the run report
// stored and returned. Every run first sweeps the leftovers of earlier runs
// (`cleanup_stale_workspaces`).
//
// Progress reaches the caller on its optional event channel; artifacts go
// to the state database; "agentic_workstream_updated" and
// "agentic_artifact_created" events go to the caller's session.
//
// Cancellation: a stop of the run's token (or the run's end by an error)
// stops every workstream still running, which in turn stops its model
// turn, its tools and its child processes, and waits for them. The steps
// not reached do not happen; what was stored stays. The caller removes the
// run's workspaces with `remove_run_workspaces`.
//
// Thread-safety: `RunWorkspaces` may be used from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agentic/run_report.hpp"
#include "agentic/worker/workstream_report.hpp"
#include "agentic/workspace/workspace.hpp"
#include "config/runtime_config.hpp"
#include "controller/runtime_event.hpp"
#include "session/store/session_store.hpp"

namespace kelvane::agentic {

/// The strategies of the workers, in worker order.
inline constexpr std::size_t kMaxWorkers = 3;

/// The first `workers` strategies (at most three) as worker prompts:
/// "{strategy}\n\nTask:\n{task}".
std::vector<std::string> worker_prompts(std::string_view task, std::uint64_t workers);

/// The worker count of a parallel agent limit: 0 counts as 1, anything
/// above 3 as 3.
std::uint64_t worker_count(std::uint64_t parallel_agent_limit);

/// The report standing in for a worker whose task failed. The run gives it
/// the id of the worker's own workstream (and its workspace, when it had
/// one), and stores that workstream as failed, once.
WorkstreamReport failed_workstream_report(const std::filesystem::path& source_root, const std::string& error);

/// The workspaces one run has made so far, told by its workstreams as soon
/// as each exists.
class RunWorkspaces {
 public:
  void add(IsolatedWorkspace workspace);
  std::vector<IsolatedWorkspace> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<IsolatedWorkspace> workspaces_;
};

/// Removes the workspaces of one run (worktree, branch, directory), every
/// failure ignored; nothing outside the agentic workspaces directory is
/// ever removed.
void remove_run_workspaces(const config::RuntimeConfig& settings, const RunWorkspaces& workspaces);

struct AgenticRunInputs {
  config::RuntimeConfig config;
  session::SessionStore store;
  std::string task;
  session::SessionHandle session;
  std::optional<controller::RuntimeEventSender> events;
  /// Told every workspace the run makes; may be null.
  std::shared_ptr<RunWorkspaces> workspaces;
};

/// Runs the agentic run to its report. Throws the error of the step that
/// ended it ("join agentic workstream task" over a worker that failed
/// abnormally), or "agentic run cancelled" after a stop.
AgenticRunReport run_agentic(AgenticRunInputs inputs, std::stop_token stop = {});

}  // namespace kelvane::agentic
