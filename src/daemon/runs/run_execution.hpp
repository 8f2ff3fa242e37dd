#pragma once
// Carrying out one claimed daemon run: settings resolved afresh from
// config.toml, the run's session created or reopened and marked as the
// daemon's while the run lasts (a session another process works on fails
// the run), the agent turn in a
// controller task of its own while a forwarder stores each of its runtime
// events as a run event, the run's stored status watched so that a cancel
// request stops the turn for real (its model request is abandoned and its
// child processes killed), and at the end the run's status, output and
// error, its jobs' status, a closing lifecycle event, the session's close
// and a last push of its events.
//
// A prompt that begins with the agentic marker is an agentic run: its task
// goes to `agentic::run_agentic` in place of the turn, with the run's
// session and event channel. A cancel stops its workstreams (their model
// requests, tools and child processes) and then removes the workspaces
// this run made, and only those.
//
// A run that cannot even start (settings, session, controller) fails with
// an error carrying `DaemonRunError`; the run worker records those runs as
// "failed". Every other failure is a plain error the worker only prints.
//
// Uses: config, client (through the app's sync client), session store,
// controller, agentic, state, the run-event payloads.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon_state.hpp"
#include "error/error.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::session {
struct SessionEvent;
}  // namespace kelvane::session

namespace kelvane::daemon {

/// Marks the error of a run that failed before its turn started; found in
/// the chain also under the context message of the failing step.
struct DaemonRunError : ErrorMarker {
  explicit DaemonRunError(std::string id) : run_id(std::move(id)) {}
  std::string run_id;
};

/// `source` under "run <run_id> failed before execution: <source's
/// outermost message>", carrying `DaemonRunError`.
Error daemon_run_error(std::string run_id, Error source);

/// The run's output: walking back from the newest event, the message of
/// the first "error" event or the content of the first assistant message
/// that is not blank; "Run finished without assistant output." when there
/// is neither. Past 32768 bytes it is cut at a character boundary and
/// "\n...[output truncated]" is appended.
std::string summarize_session_output(const std::vector<session::SessionEvent>& events);

/// The task of an agentic run: the prompt after the marker
/// "::kelvane-agentic::" (which must begin the prompt exactly), its
/// leading white space removed; none for any other prompt.
std::optional<std::string> agentic_task(std::string_view prompt);

/// Returns true once a read of the run shows "cancelled", reading it every
/// 250 ms (1 s more after a failed read, 60 s more after a read showing
/// "completed" or "failed"); false as soon as `stop` is stopped.
bool wait_for_run_cancelled(const state::LocalState& state, std::string_view run_id, std::stop_token stop);

/// Carries out `run`, claimed and so "running" (see the file comment).
/// Stopping `stop` stops the turn as a cancellation would (its tools'
/// processes are killed), records nothing more and throws "daemon
/// stopping", leaving the run "running" for the worker to record.
void execute_run(const DaemonState& daemon, state::RunRecord run, std::stop_token stop = {});

}  // namespace kelvane::daemon
