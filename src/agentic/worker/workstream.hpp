#pragma once
// One workstream of an agentic run: the run's task, as a worker prompt, in
// an isolated workspace with a controller and a session of its own. The
// model works unattended (every approval is denied), the workspace is
// verified and repaired, what changed is collected and judged, and the
// report is stored as a "workstream" artifact scoped to the run.
//
// While it works a workstream reports "preparing", "running" and its final
// status to the run caller's session, two progress messages to the caller's
// event channel, and the artifact (first a small "running" payload, then
// the report).
//
// Cancellation: the stop token reaches the model turn, the tools and every
// child process (verification commands, git), so a stopped workstream ends
// at its next wait with "agentic workstream cancelled" and leaves its
// workspace for the caller to clean up.
//
// Thread-safety: one workstream per task; workstreams of one run share the
// caller's session (its handle serialises appends), the state database and
// the source repository.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "agentic/worker/workstream_report.hpp"
#include "approval/approval_handler.hpp"
#include "config/runtime_config.hpp"
#include "controller/runtime_event.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"

namespace kelvane::agentic {

struct IsolatedWorkspace;

/// The approver of every workstream controller: denies every request at
/// once, without looking at it.
class DenyRiskApprover final : public approval::ApprovalHandler {
 public:
  bool request_approval(approval::ApprovalRequest, std::stop_token) override { return false; }
};

/// What one workstream is given.
struct WorkstreamInputs {
  config::RuntimeConfig config;
  session::SessionStore store;
  state::LocalState state;
  /// The run caller's session: receives the status events.
  session::SessionHandle parent;
  /// The source directory the run started from.
  std::filesystem::path cwd;
  /// The artifact scope: the run id.
  std::string scope;
  /// Counted from 1; the label is "worker-" and this number.
  std::uint64_t number = 1;
  std::string prompt;
  std::optional<controller::RuntimeEventSender> events;
  session::ExecutionTrace trace;
  /// Told each workspace as soon as it exists, so that an interrupted run
  /// can remove exactly its own workspaces. May be empty.
  std::function<void(const IsolatedWorkspace&)> on_workspace;
  /// The workstream id, so that the run knows it before the workstream
  /// starts; a new one ("ws_" and 32 hex digits) when empty.
  std::string id;
};

/// "{n} changed file{s}, {m} verification run{s}".
std::string workstream_summary(std::size_t changed_files, std::size_t verification_runs);

/// The final status and merge flag: "no_changes" without changed files,
/// else "ready_to_merge" (safe) without risk reasons, else "needs_review".
std::pair<std::string, bool> decide_workstream_status(std::size_t changed_files, std::size_t risk_reasons);

/// Runs the workstream to its report. Throws the error of the failing step
/// unchanged, or "agentic workstream cancelled" after a stop.
WorkstreamReport run_workstream(WorkstreamInputs inputs, std::stop_token stop = {});

}  // namespace kelvane::agentic
