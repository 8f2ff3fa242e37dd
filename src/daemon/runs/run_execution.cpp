#include "daemon/runs/run_execution.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "agentic/run_agentic.hpp"
#include "app/commands/session/run_command.hpp"
#include "app/support/local_state.hpp"
#include "app/support/session_upkeep.hpp"
#include "approval/approval_handler.hpp"
#include "config/file_config.hpp"
#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "daemon/runs/run_events.hpp"
#include "error/panic.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "state/run_store.hpp"
#include "task/task.hpp"
#include "task/wait.hpp"
#include "text/unicode.hpp"

namespace kelvane::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kCancelPoll = 250ms;
constexpr auto kAfterFailedRead = 1s;
constexpr auto kAfterFinishedRead = 60s;
constexpr std::size_t kOutputLimitBytes = 32768;
constexpr std::string_view kOutputCutMarker = "\n...[output truncated]";
constexpr std::string_view kNoOutput = "Run finished without assistant output.";

/// Runs one set-up step of the run; its error becomes the run's failure
/// before execution, under `context` when one is given.
template <class F>
auto setup_step(std::string_view run_id, std::string_view context, F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (...) {
    Error failure = daemon_run_error(std::string(run_id), current_exception_as_error());
    if (!context.empty()) failure.context(std::string(context));
    throw failure;
  }
}

/// Everything the controller task owns while the turn runs.
struct ControllerTask {
  config::RuntimeConfig settings;
  session::SessionStore store;
  controller::Controller controller;
  std::string prompt;
  std::optional<std::string> agentic;
  session::SessionHandle session;
  controller::RuntimeEventSender events;
  /// Told every workspace an agentic run makes, so that a cancel can
  /// remove exactly this run's.
  std::shared_ptr<agentic::RunWorkspaces> workspaces;
};

/// The turn of one run; its error is the turn's, unchanged. Every tool call
/// is approved at once: nobody is there to answer. An agentic run reports
/// through its own artifacts and session events; its report is not needed
/// here.
void run_controller_task(ControllerTask task, std::stop_token stop) {
  if (task.agentic) {
    (void)agentic::run_agentic(agentic::AgenticRunInputs{.config = std::move(task.settings),
                                                         .store = std::move(task.store),
                                                         .task = std::move(*task.agentic),
                                                         .session = std::move(task.session),
                                                         .events = std::move(task.events),
                                                         .workspaces = std::move(task.workspaces)},
                               std::move(stop));
    return;
  }
  const controller::RuntimeEventSender events = std::move(task.events);
  approval::AllowAllApprover approver;
  task.controller.run_prompt(task.session, std::move(task.prompt), events, approver, std::move(stop));
}

/// Stores each runtime event of the run as it comes, until the channel
/// closes (every sender gone). A failed store loses that event only.
task::JoinHandle<void> spawn_event_forwarder(state::LocalState state, std::string run_id,
                                             controller::RuntimeEventReceiver receiver) {
  return task::spawn(
      [state = std::move(state), run_id = std::move(run_id), receiver = std::move(receiver)]() mutable {
        // Not stoppable: events already sent must all be stored, and the
        // channel closes once the controller task has ended.
        while (auto next = receiver.recv()) {
          try {
            append_runtime_event(state.runs(), run_id, *next);
          } catch (const std::exception&) {
            // The run goes on without this one event.
            log::best_effort_failed("kelvane::daemon", "store run event");
          }
        }
      });
}

enum class TurnEnd { Finished, Cancelled, DaemonStopping };

/// Waits for the controller task to end or for the run to be cancelled,
/// whichever comes first. The task tells the watch that it has ended
/// through `task_done`.
TurnEnd race_turn_against_cancel(const state::LocalState& state, std::string_view run_id,
                                 std::stop_source& task_done, std::stop_token daemon_stop) {
  std::stop_callback on_daemon_stop(daemon_stop, [&] { task_done.request_stop(); });
  if (wait_for_run_cancelled(state, run_id, task_done.get_token())) return TurnEnd::Cancelled;
  return daemon_stop.stop_requested() ? TurnEnd::DaemonStopping : TurnEnd::Finished;
}

/// The controller task's outcome: nothing when the turn succeeded, else
/// the turn's error. Anything but an error of the turn (a fault of its
/// thread) is a plain error of the run.
std::optional<Error> turn_outcome(task::JoinHandle<void>& turn) {
  try {
    turn.join();
    return std::nullopt;
  } catch (const Error& e) {
    return e;
  } catch (const Panic& panic) {
    throw Error(panic.message()).context("join daemon controller task");
  } catch (...) {
    throw current_exception_as_error().context("join daemon controller task");
  }
}

/// Closes the session; a failure is only logged.
void close_session(const session::SessionHandle& session, std::string reason) {
  try {
    session.close(std::move(reason));
  } catch (const std::exception& e) {
    log::write(log::Level::Debug, "kelvane::daemon", "daemon session close event failed",
               {{"error", e.what()}});
  }
}

std::vector<session::SessionEvent> events_or_none(const session::SessionHandle& session) {
  try {
    return session.load_events();
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::daemon", "load run session events");
    return {};
  }
}

/// The run's session, created or loaded, and marked as the daemon's for
/// the run (refused when another process works on it).
session::SessionHandle open_run_session(const state::RunRecord& run, const session::SessionStore& store,
                                        const config::RuntimeConfig& settings,
                                        const std::shared_ptr<const client::OpenAiClient>& client,
                                        std::stop_token stop) {
  if (!run.session_id) {
    session::SessionHandle created = setup_step(run.id, "create daemon run session", [&] {
      // A NUL would cut the path short below the standard library.
      if (run.cwd.find('\0') != std::string::npos) throw Error("working directory holds a NUL byte");
      return store.create_session(
          {
              .cwd = std::filesystem::path(run.cwd),
              .model = settings.model,
              .api_base_url = settings.api_base_url,
              .model_display_name = std::nullopt,
              .register_remote =
                  client ? session::remote_registration(client) : session::RegisterRemoteSession{},
          },
          stop);
    });
    setup_step(run.id, "", [&] { created.hold(); });
    return created;
  }
  session::SessionHandle handle = setup_step(run.id, "load daemon run session " + *run.session_id,
                                             [&] { return store.load(*run.session_id).handle; });
  // A step of its own, so that the run's error names the process that
  // holds the session.
  setup_step(run.id, "", [&] { handle.hold(); });
  if (client) handle.set_sync_client(client);
  return handle;
}

/// The run's final records after its turn returned.
void record_turn_end(const state::LocalState& state, const state::RunRecord& run,
                     const session::SessionHandle& session, const std::optional<Error>& failure,
                     std::stop_token stop) {
  const std::string output = summarize_session_output(events_or_none(session));
  if (failure) {
    const std::string message = failure->what();
    state.runs().update_run_terminal(run.id, "failed", output, message);
    state.runs().update_job_for_run(run.id, "failed");
    append_lifecycle_event(state.runs(), run.id, "failed", LifecycleDetail::Error, message);
    close_session(session, "failed");
  } else {
    const std::optional<state::RunRecord> now = state.runs().get_run(run.id);
    if (now && now->status == "cancelled") {
      // The cancel came after the last look at the status: its record
      // stands, the turn's output is dropped.
      append_lifecycle_event(state.runs(), run.id, "cancelled", LifecycleDetail::Note,
                             "run finished after cancellation was requested");
      state.runs().update_job_for_run(run.id, "cancelled");
    } else {
      state.runs().update_run_terminal(run.id, "completed", output, std::nullopt);
      state.runs().update_job_for_run(run.id, "completed");
      append_lifecycle_event(state.runs(), run.id, "completed");
    }
    close_session(session, "completed");
  }
  try {
    session.sync_pending_events(std::move(stop));
  } catch (const std::exception& e) {
    log::write(log::Level::Debug, "kelvane::daemon", "daemon session final sync failed",
               {{"error", e.what()}});
  }
}

}  // namespace

Error daemon_run_error(std::string run_id, Error source) {
  std::string text = "run " + run_id + " failed before execution: " + source.what();
  source.context(std::move(text));
  source.add_marker(DaemonRunError(std::move(run_id)));
  return source;
}

std::string summarize_session_output(const std::vector<session::SessionEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const std::string* text = nullptr;
    if (const auto* error = std::get_if<session::SessionEvent::Error>(&it->value)) {
      text = &error->message;
    } else if (const auto* message = std::get_if<session::SessionEvent::AssistantMessage>(&it->value)) {
      if (!text::trim(message->content).empty()) text = &message->content;
    }
    if (!text) continue;
    if (text->size() <= kOutputLimitBytes) return *text;
    std::string cut(text::truncate_bytes_at_char_boundary(*text, kOutputLimitBytes));
    cut += kOutputCutMarker;
    return cut;
  }
  return std::string(kNoOutput);
}

std::optional<std::string> agentic_task(std::string_view prompt) {
  if (!prompt.starts_with(app::kAgenticRunMarker)) return std::nullopt;
  return std::string(text::trim_start(prompt.substr(app::kAgenticRunMarker.size())));
}

bool wait_for_run_cancelled(const state::LocalState& state, std::string_view run_id, std::stop_token stop) {
  for (;;) {
    if (task::sleep_for(kCancelPoll, stop)) return false;
    std::chrono::nanoseconds pause{0};
    try {
      const std::optional<state::RunRecord> run = state.runs().get_run(run_id);
      if (run && run->status == "cancelled") return true;
      if (run && (run->status == "completed" || run->status == "failed")) pause = kAfterFinishedRead;
    } catch (const std::exception&) {
      log::best_effort_failed("kelvane::daemon", "read run status while waiting for cancel");
      pause = kAfterFailedRead;
    }
    if (pause.count() > 0 && task::sleep_for(pause, stop)) return false;
  }
}

void execute_run(const DaemonState& daemon, state::RunRecord run, std::stop_token stop) {
  const state::LocalState& state = daemon.state;
  append_lifecycle_event(state.runs(), run.id, "running");
  state.runs().update_job_for_run(run.id, "running");

  const config::FileConfig file =
      setup_step(run.id, "", [&] { return config::load_file_config(daemon.paths); });
  config::RuntimeConfig settings = setup_step(run.id, "resolve daemon runtime", [&] {
    return config::resolve_runtime_config(daemon.paths, file, {}, std::nullopt);
  });
  const session::SessionStore store(settings.paths.sessions_dir, state);
  // Only for keeping the session in step with the hosted service; without
  // one the run stays local.
  const std::shared_ptr<const client::OpenAiClient> client = app::sync_client(settings);
  const session::SessionHandle session = open_run_session(run, store, settings, client, stop);
  // The mark goes when the run ends, whichever way.
  const app::MarkReleasedAtEnd released(session);
  std::optional<std::string> agentic = agentic_task(run.prompt);
  controller::Controller controller =
      setup_step(run.id, "create daemon controller", [&] { return controller::Controller(settings); });

  auto [sender, receiver] = controller::runtime_event_channel();
  task::JoinHandle<void> forwarder = spawn_event_forwarder(state, run.id, std::move(receiver));
  const auto workspaces = std::make_shared<agentic::RunWorkspaces>();
  // Stopped by the task as it ends, which ends the cancellation watch.
  std::stop_source task_done;
  task::JoinHandle<void> turn =
      task::spawn([task = ControllerTask{settings, store, std::move(controller), run.prompt,
                                         std::move(agentic), session, std::move(sender), workspaces},
                   task_done](std::stop_token turn_stop) mutable {
        struct SignalDone {
          std::stop_source& done;
          ~SignalDone() { done.request_stop(); }
        } signal{task_done};
        run_controller_task(std::move(task), std::move(turn_stop));
      });

  const TurnEnd end = race_turn_against_cancel(state, run.id, task_done, stop);
  if (end == TurnEnd::Finished) {
    const std::optional<Error> failure = turn_outcome(turn);
    forwarder.join();
    record_turn_end(state, run, session, failure, stop);
    return;
  }

  // Stopping the task cancels the model request it waits on and kills the
  // child processes of its tools; its sender goes with it.
  turn.request_stop();
  (void)turn.wait_finished({});
  forwarder.join();
  // Nothing works in them any more; the workspaces of other runs are left
  // alone.
  agentic::remove_run_workspaces(settings, *workspaces);
  if (end == TurnEnd::DaemonStopping) throw Error("daemon stopping");
  state.runs().update_run_terminal(run.id, "cancelled", std::nullopt,
                                   std::string("run cancelled by daemon request"));
  state.runs().update_job_for_run(run.id, "cancelled");
  append_lifecycle_event(state.runs(), run.id, "cancelled", LifecycleDetail::Note,
                         "active controller task aborted");
  close_session(session, "cancelled");
}

}  // namespace kelvane::daemon
