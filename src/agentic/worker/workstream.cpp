/*
 * Carries one workstream from its inputs to a stored report. The steps pass their results down in
 * a fixed order: the workspace gives the session its directory, one controller and session serve
 * both the first turn and the repair turns, and the files changed after the last attempt feed the
 * diff, the statistics and the risk reasons. The number of those reasons settles the status. A
 * stop is checked between steps, because a step may return normally after one. Status events go to
 * the parent session, while the model's own events are drained and dropped.
 */
#include "agentic/worker/workstream.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "agentic/agentic.hpp"
#include "agentic/changes/changes.hpp"
#include "agentic/changes/workstream_diff.hpp"
#include "agentic/verification/verification.hpp"
#include "agentic/workspace/workspace.hpp"
#include "controller/controller.hpp"
#include "error/error.hpp"
#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "log/best_effort.hpp"
#include "state/artifact_store.hpp"
#include "task/task.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {
namespace {

void throw_if_workstream_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Error("agentic workstream cancelled");
}

void append_workstream_status(const session::SessionHandle& parent, const std::string& id, std::string status,
                              std::string summary) {
  parent.append_event(session::SessionEvent::AgenticWorkstreamUpdated{.at = time::now_utc(),
                                                                      .workstream_id = id,
                                                                      .status = std::move(status),
                                                                      .summary = std::move(summary)});
}

// One model turn of the workstream's controller; what it reports goes to a
// drain that drops it, so that a long turn cannot fill memory with events
// nobody reads.
void run_unattended_turn(const controller::Controller& controller, const session::SessionHandle& session,
                         std::string prompt, const std::stop_token& stop) {
  // The drain runs before the prompt starts, so events are taken off the channel during the turn
  // and not after it.
  auto [sender, receiver] = controller::runtime_event_channel();
  task::JoinHandle<void> drain = task::spawn([rx = std::move(receiver)]() mutable {
    while (rx.recv()) {
    }
  });
  DenyRiskApprover approver;
  try {
    controller.run_prompt(session, std::move(prompt), sender, approver, stop);
  } catch (...) {
    // The sender is given up before the join: the drain loop ends only when `recv` yields nothing,
    // and a sender still held here could keep it waiting forever.
    sender = {};
    try {
      drain.join();
    } catch (...) {
      log::best_effort_failed("kelvane::agentic", "end workstream event drain");
    }
    // After a stop, whatever the turn threw is reported as the cancellation error. Otherwise the
    // bare `throw` passes on the turn's own exception, since the inner handler for a failed join
    // has already ended.
    throw_if_workstream_stopped(stop);
    throw;
  }
  sender = {};
  try {
    drain.join();
  } catch (...) {
    log::best_effort_failed("kelvane::agentic", "end workstream event drain");
  }
}

// Holds a reference, so the guard must be declared after the session it closes. The destructor
// lets nothing escape, because it can run while another exception unwinds the stack, where a
// second one would terminate the program.
struct WorkstreamSessionClosedAtEnd {
  const session::SessionHandle& session;
  ~WorkstreamSessionClosedAtEnd() {
    try {
      session.close("workstream finished");
    } catch (...) {
      // A session that cannot be closed stays as it is; the workstream's
      // outcome does not depend on it.
      log::best_effort_failed("kelvane::agentic", "close workstream session");
    }
  }
};

}  // namespace

// Only a count of exactly 1 takes the singular, so 1 and 0 give "1 changed file, 0 verification
// runs".
std::string workstream_summary(std::size_t changed_files, std::size_t verification_runs) {
  return std::to_string(changed_files) + " changed file" + (changed_files == 1 ? "" : "s") + ", " +
         std::to_string(verification_runs) + " verification run" + (verification_runs == 1 ? "" : "s");
}

// The file count is tested first: without changed files the result is "no_changes" even when there
// are risk reasons. The flag is true only together with "ready_to_merge".
std::pair<std::string, bool> decide_workstream_status(std::size_t changed_files, std::size_t risk_reasons) {
  if (changed_files == 0) return {"no_changes", false};
  if (risk_reasons == 0) return {"ready_to_merge", true};
  return {"needs_review", false};
}

WorkstreamReport run_workstream(WorkstreamInputs in, std::stop_token stop) {
  const time::Timestamp started_at = time::now_utc();
  const std::string id = in.id.empty() ? ids::new_id("ws_") : in.id;
  const std::string label = "worker-" + std::to_string(in.number);

  append_workstream_status(in.parent, id, "preparing", label + " is preparing an isolated workspace");
  emit_progress(in.events, in.trace, "workstream", label + " is preparing an isolated workspace.");
  throw_if_workstream_stopped(stop);

  const IsolatedWorkspace workspace = create_isolated_workspace(in.config, in.cwd, id, stop);
  // Called before the stop check, so the caller learns of the workspace even when the stop came
  // while it was being created.
  if (in.on_workspace) in.on_workspace(workspace);
  throw_if_workstream_stopped(stop);

  const session::SessionHandle session = in.store.create_session({
      .cwd = workspace.path,
      .model = in.config.model,
      .api_base_url = in.config.api_base_url,
  });
  // However the workstream ends, its session is closed: nothing works in it
  // any more, and it is not a session to resume.
  const WorkstreamSessionClosedAtEnd closed_at_end{session};
  const std::string session_id = session.snapshot().id;

  // A small payload without a label. Until the report replaces it, the label can be recovered only
  // from the title, which therefore has to stay "worker-N running". The id is what later links the
  // record to its workspace.
  const json::Data preliminary = json::to_data(json::Object{
      {"id", id},
      {"source_root", workspace.source_root.string()},
      {"status", json::Value("running")},
      {"workspace_path", workspace.path.string()},
  });
  const state::AgenticArtifactRecord artifact =
      in.state.artifacts().record_agentic_artifact("workstream", in.scope, label + " running", preliminary);

  const controller::Controller controller(in.config);
  emit_progress(in.events, in.trace, "workstream", label + " is running the model loop.");
  append_workstream_status(in.parent, id, "running", label + " running in " + workspace.path.string());

  // The prompt is copied, not moved, because the memory suggestion and the report still need it.
  run_unattended_turn(controller, session, in.prompt, stop);
  throw_if_workstream_stopped(stop);

  // Repairs run in the session of the first turn, so each repair request follows the work it is
  // about. Both lambdas refer to locals, which is sound because they are used only during this
  // call.
  VerificationOutcome verified = verify_and_repair(
      workspace.path, [&] { return run_verification(in.config, workspace.path, stop); },
      [&](const std::string& prompt) { run_unattended_turn(controller, session, prompt, stop); }, stop);
  // The loop answers a stop by returning what it has gathered, so the cancellation has to be
  // raised here.
  throw_if_workstream_stopped(stop);

  std::vector<ChangedFile> changed = collect_changed_files(workspace, stop);
  std::string diff = collect_diff(workspace, changed, stop);
  std::vector<DiffStat> stats = diff_stats_for_changes(workspace, changed, diff);
  throw_if_workstream_stopped(stop);

  std::vector<session::SessionEvent> events;
  try {
    events = session.load_events();
  } catch (const Error&) {
    log::best_effort_failed("kelvane::agentic", "load workstream events");
  }

  // A suggestion needs a failing attempt as well as at least one successful run, looked for across
  // the runs of every attempt.
  const bool passed_once = std::any_of(verified.runs.begin(), verified.runs.end(),
                                       [](const repo_profile::VerificationRun& run) { return run.success; });
  if (!verified.debug_packets.empty() && passed_once) {
    if (auto suggestion =
            suggest_failure_memory(in.state, in.prompt, verified.debug_packets, verified.runs)) {
      session.append_event(session::SessionEvent::MemorySuggested{.at = time::now_utc(),
                                                                  .suggestion_id = suggestion->id,
                                                                  .target = suggestion->target,
                                                                  .content = suggestion->content,
                                                                  .reason = suggestion->reason,
                                                                  .trace = std::nullopt});
    }
  }

  std::vector<std::string> risks = risk_reasons_for_workstream(changed, verified.runs, events);
  // The worktree was made from HEAD: a change to a file the user is still
  // editing in the source tree must never be merged without review.
  add_source_conflict_reasons(risks, workspace, changed, stop);
  add_submodule_reason(risks, workspace, changed, stop);
  // Reads only the number of reasons, so a check that adds one must come before this line. Two
  // changed files with one reason give "needs_review" and false.
  auto [status, safe] = decide_workstream_status(changed.size(), risks.size());

  WorkstreamReport report;
  report.id = id;
  report.label = label;
  report.session_id = session_id;
  report.prompt = in.prompt;
  report.source_root = workspace.source_root;
  report.workspace_path = workspace.path;
  report.isolation = workspace.isolation;
  report.status = status;
  // The summary is built before the moves below, which leave `changed` and `verified.runs` without
  // dependable sizes.
  report.summary = workstream_summary(changed.size(), verified.runs.size());
  report.changed_files = std::move(changed);
  report.diff_stats = std::move(stats);
  report.diff = std::move(diff);
  report.verification_runs = std::move(verified.runs);
  report.debug_packets = std::move(verified.debug_packets);
  report.safe_to_merge = safe;
  report.risk_reasons = std::move(risks);
  report.merge_artifact_id = std::nullopt;
  report.started_at = started_at;
  report.completed_at = time::now_utc();

  // Replaces the "running" payload and title with the final ones. An exception thrown earlier
  // leaves this function with the record still marked "running".
  in.state.artifacts().update_agentic_artifact_payload(artifact.id, label + " " + report.status, report);
  append_workstream_status(in.parent, id, report.status, report.summary);
  return report;
}

}  // namespace kelvane::agentic
