#include "agentic/run_agentic.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "agentic/agentic.hpp"
#include "agentic/code_map/code_map.hpp"
#include "agentic/merge/merge.hpp"
#include "agentic/pr/pr_package.hpp"
#include "agentic/trust/trust_report.hpp"
#include "agentic/worker/workstream.hpp"
#include "agentic/workspace/stored_workstreams.hpp"
#include "error/error.hpp"
#include "error/panic.hpp"
#include "ids/ids.hpp"
#include "log/best_effort.hpp"
#include "state/artifact_store.hpp"
#include "task/task.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {
namespace {

constexpr std::array<std::string_view, kMaxWorkers> kWorkerStrategies = {
    "Implement the requested task completely. Prefer the smallest safe patch and run relevant verification.",
    "Take a verification-first path: inspect likely failure points, make the fix, and leave the workspace "
    "verified.",
    "Take an alternate implementation path focused on robustness, edge cases, and clean integration with "
    "existing patterns.",
};

void throw_if_run_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Error("agentic run cancelled");
}

void append_artifact_created(const session::SessionHandle& session,
                             const state::AgenticArtifactRecord& record, std::string summary) {
  session.append_event(session::SessionEvent::AgenticArtifactCreated{.at = time::now_utc(),
                                                                     .artifact_id = record.id,
                                                                     .artifact_kind = record.kind,
                                                                     .title = record.title,
                                                                     .summary = std::move(summary)});
}

// A worker's result: its report, or the failed-worker report for an error
// of its own. Anything else (a fault of its thread) ends the run.
WorkstreamReport join_worker(task::JoinHandle<WorkstreamReport>& worker, const std::filesystem::path& root) {
  try {
    return worker.join();
  } catch (const Error& e) {
    return failed_workstream_report(root, e.what());
  } catch (const Panic& panic) {
    throw Error(panic.message()).context("join agentic workstream task");
  } catch (...) {
    throw current_exception_as_error().context("join agentic workstream task");
  }
}

// A failed worker's report names the workstream the worker was by its id
// (its workspace path stays the source root: the run removes the workspace),
// and that workstream is stored as failed with the worker's error: the run
// report and the listings name one worker by one id, with one record.
void store_failed_worker(const state::LocalState& state, const std::string& run_id, std::uint64_t number,
                         const std::string& id, WorkstreamReport& report) {
  report.id = id;
  try {
    const std::optional<state::AgenticArtifactRecord> record =
        state.artifacts().find_agentic_artifact_by_payload_id("workstream", id, state::ArtifactOrigin::Local);
    if (record) {
      // Whatever it held (the small "running" payload, or a report stored
      // just before the worker failed), the run treats it as failed and
      // removes its workspace.
      if (stored_workstream_status(record->payload) != workstream_status::kFailed) {
        (void)store_workstream_failed(state, *record, report.summary);
      }
      return;
    }
    // It failed before it stored anything.
    WorkstreamReport stored = report;
    stored.label = "worker-" + std::to_string(number);
    state.artifacts().record_agentic_artifact("workstream", run_id, stored.label + " failed", stored);
  } catch (const Error&) {
    // The next sweep stores a workstream left "running" as stopped.
    log::best_effort_failed("kelvane::agentic", "store failed workstream");
  }
}

}  // namespace

std::uint64_t worker_count(std::uint64_t parallel_agent_limit) {
  if (parallel_agent_limit == 0) return 1;
  return std::min<std::uint64_t>(parallel_agent_limit, kMaxWorkers);
}

std::vector<std::string> worker_prompts(std::string_view task, std::uint64_t workers) {
  std::vector<std::string> prompts;
  for (std::size_t i = 0; i < kMaxWorkers && i < workers; ++i) {
    prompts.push_back(std::string(kWorkerStrategies[i]) + "\n\nTask:\n" + std::string(task));
  }
  return prompts;
}

WorkstreamReport failed_workstream_report(const std::filesystem::path& source_root,
                                          const std::string& error) {
  WorkstreamReport report;
  report.id = ids::new_id("ws_");
  report.label = "failed-worker";
  report.source_root = source_root;
  report.workspace_path = source_root;
  report.isolation = "failed";
  report.status = "failed";
  report.summary = error;
  report.safe_to_merge = false;
  report.risk_reasons = {error};
  report.started_at = time::now_utc();
  report.completed_at = report.started_at;
  return report;
}

void RunWorkspaces::add(IsolatedWorkspace workspace) {
  std::lock_guard lock(mutex_);
  workspaces_.push_back(std::move(workspace));
}

std::vector<IsolatedWorkspace> RunWorkspaces::list() const {
  std::lock_guard lock(mutex_);
  return workspaces_;
}

void remove_run_workspaces(const config::RuntimeConfig& settings, const RunWorkspaces& workspaces) {
  for (const IsolatedWorkspace& workspace : workspaces.list()) {
    try {
      workspace.cleanup(settings);
    } catch (...) {
      log::best_effort_failed("kelvane::agentic", "clean up run workspace");
    }
  }
}

AgenticRunReport run_agentic(AgenticRunInputs in, std::stop_token stop) {
  const time::Timestamp started_at = time::now_utc();
  const std::string run_id = ids::new_id("arun_");
  const state::LocalState state = state::LocalState::open(in.config.paths.state_db_path);
  const session::SessionMetadata caller = in.session.snapshot();
  const std::filesystem::path& source_root = caller.cwd;

  const session::ExecutionTrace trace{"agentic_" + ids::new_uuid_hex(), std::nullopt, std::nullopt, 0};
  emit_progress(in.events, trace, "agentic", "Starting agentic run " + run_id + ".");
  // Leftovers of earlier runs go before this run adds its own.
  cleanup_stale_workspaces(in.config, stop);

  const std::vector<std::string> prompts =
      worker_prompts(in.task, worker_count(in.config.parallel_agent_limit));
  // Destroying a handle stops its worker and waits for it: leaving this
  // function early, by an error or a stop, takes every worker down with it.
  std::vector<task::JoinHandle<WorkstreamReport>> workers;
  // Each worker's own workspace, so that a worker that fails (and whose
  // report names none) leaves nothing behind.
  std::vector<std::shared_ptr<RunWorkspaces>> worker_workspaces;
  // Known before the workers start, so that a failed worker's report names
  // the workstream it was.
  std::vector<std::string> worker_ids;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    worker_ids.push_back(ids::new_id("ws_"));
    WorkstreamInputs worker{.config = in.config,
                            .store = in.store,
                            .state = state,
                            .parent = in.session,
                            .cwd = source_root,
                            .scope = run_id,
                            .number = i + 1,
                            .prompt = prompts[i],
                            .events = in.events,
                            .trace = trace,
                            .on_workspace = {},
                            .id = worker_ids.back()};
    worker_workspaces.push_back(std::make_shared<RunWorkspaces>());
    worker.on_workspace = [own = worker_workspaces.back(),
                           registry = in.workspaces](const IsolatedWorkspace& ws) {
      own->add(ws);
      if (registry) registry->add(ws);
    };
    workers.push_back(task::spawn(stop, [worker = std::move(worker)](std::stop_token worker_stop) mutable {
      return run_workstream(std::move(worker), std::move(worker_stop));
    }));
  }

  std::vector<WorkstreamReport> reports;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    reports.push_back(join_worker(workers[i], source_root));
    if (reports.back().isolation == isolation::kFailed) {
      store_failed_worker(state, run_id, i + 1, worker_ids[i], reports.back());
    }
  }
  throw_if_run_stopped(stop);

  std::optional<std::string> merged_workstream_id;
  if (in.config.auto_merge_safe) {
    for (WorkstreamReport& report : reports) {
      if (!report.safe_to_merge) continue;
      try {
        const MergeOutcome outcome = merge_workstream_report(state, report, stop);
        report.merge_artifact_id = outcome.artifact_id;
        report.status = "merged";
        report.summary = outcome.summary;
        merged_workstream_id = report.id;
        in.session.append_event(session::SessionEvent::AgenticWorkstreamUpdated{.at = time::now_utc(),
                                                                                .workstream_id = report.id,
                                                                                .status = "merged",
                                                                                .summary = outcome.summary});
      } catch (const Error& e) {
        if (merged_workstream_id) throw;  // the session append failed after the merge
        report.safe_to_merge = false;
        report.risk_reasons.push_back(std::string("auto-merge failed: ") + e.what());
      }
      break;
    }
  }
  throw_if_run_stopped(stop);

  CodeMapReport code_map = build_code_map(in.config, source_root);
  TrustReport trust = build_trust_report_from_workstreams(reports, code_map);
  const state::AgenticArtifactRecord trust_record =
      state.artifacts().record_agentic_artifact("trust_report", caller.id, "Agentic trust report", trust);
  append_artifact_created(in.session, trust_record, "score " + trust.score);
  const PrPackage package = create_pr_package(source_root, in.config, trust, false);
  throw_if_run_stopped(stop);

  // What a later merge may still take stays until it is merged, cancelled
  // or swept; the rest goes now.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const WorkstreamReport& report = reports[i];
    if (report.isolation == isolation::kFailed) {
      remove_run_workspaces(in.config, *worker_workspaces[i]);
    } else if (!workspace_kept_for(report.status)) {
      try {
        IsolatedWorkspace{report.source_root, report.workspace_path, report.isolation, nullptr}.cleanup(
            in.config);
      } catch (...) {
        log::best_effort_failed("kelvane::agentic", "clean up workspace");
      }
    }
  }

  AgenticRunReport run;
  run.id = run_id;
  run.prompt = in.task;
  run.cwd = source_root;
  run.status = merged_workstream_id ? "merged" : "completed_needs_review";
  run.started_at = started_at;
  run.completed_at = time::now_utc();
  run.merged_workstream_id = merged_workstream_id;
  run.workstreams = std::move(reports);
  run.code_map = std::move(code_map);
  run.trust_report = std::move(trust);
  run.pr_package_id = package.id;
  const state::AgenticArtifactRecord run_record =
      state.artifacts().record_agentic_artifact("run_report", caller.id, "Agentic run", run);
  append_artifact_created(in.session, run_record, run.status);
  emit_progress(in.events, trace, "agentic",
                "Agentic run " + run_id + " finished with status " + run.status + ".");
  return run;
}

}  // namespace kelvane::agentic
