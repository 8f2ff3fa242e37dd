#include "tui/run.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/interactive/interactive_driver.hpp"
#include "app/screen_log.hpp"
#include "app/support/session_upkeep.hpp"
#include "controller/controller.hpp"
#include "fs/standard_fds.hpp"
#include "log/best_effort.hpp"
#include "process/interrupt_listener.hpp"
#include "repo_profile/profile_store.hpp"
#include "task/wait.hpp"
#include "term/terminal.hpp"
#include "term/tty_backend.hpp"
#include "theme/theme.hpp"
#include "tui/input/event_loop.hpp"
#include "tui/state.hpp"
#include "tui/transcript/resume_recap.hpp"

namespace kelvane::tui {
namespace {

/// How long a terminal that hung up is given for its SIGHUP to arrive.
constexpr std::chrono::seconds kHangUpGrace{2};

std::uint64_t profile_workflow_count(const config::AppPaths& paths, const std::filesystem::path& cwd) {
  try {
    const std::optional<repo_profile::RepoProfile> profile =
        repo_profile::load_profile(paths.repo_profiles_dir, cwd);
    return profile ? profile->workflow_commands.size() : 0;
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::tui", "count profile workflow commands");
    return 0;  // an unreadable profile counts as none, as for its status
  }
}

}  // namespace

TuiState initial_state(const app::InterfaceSession& session, const controller::Controller& controller) {
  const config::RuntimeConfig& config = controller.config();
  const session::SessionMetadata metadata = session.handle.snapshot();
  TuiState state =
      TuiState::new_with_busy_input_mode(metadata, config.model, session.models, config.safety_mode,
                                         config.reasoning_mode, config.busy_input_mode, session.events);
  // Only a session taken up from an earlier process is recapped: one this
  // process has had open all along is no possible crash, whatever events
  // its opening wrote.
  if (std::optional<std::string> recap =
          session.resumed ? resume_recap_from_events(session.events) : std::nullopt) {
    state.push_transcript_entry(plain_entry("Resume recap", std::move(*recap)));
    state.sync_navigator_selection_with_raw();
  }
  state.composer.text = session.composer_text;
  state.modes.interaction = config.interaction_mode;
  state.session.profile_state = repo_profile::profile_status(config.paths, metadata.cwd).state;
  state.session.profile_workflow_count = profile_workflow_count(config.paths, metadata.cwd);
  return state;
}

void run(app::InterfaceSession& session) {
  // The loop changes the modes and the model of its own controller, and
  // the session picker may move it to another session.
  controller::Controller controller = session.controller;
  session::SessionHandle handle = session.handle;
  session::SessionStore store = session.store;
  const theme::ThemeGuard theme = theme::push_active(controller.config().theme);
  TuiState state = initial_state(session, controller);

  // SIGTERM and SIGHUP (and SIGINT from outside: Ctrl-C is a key here) stop
  // the interface as they stop `kelvane run`: the running turn is stopped
  // and recorded, the terminal given back, the session closed. Listening
  // starts before the terminal is taken over and ends after it is given
  // back, so the terminal's own last-resort handlers leave these to it.
  const process::InterruptListener stops;
  RunLoopExit exit = RunLoopExit::Quit;
  {
    const app::ScreenLog log_to_file;
    term::TtyBackend backend(fs::kStandardOutput);
    term::Terminal terminal(backend);
    LoopChannels channels = LoopChannels::open();
    try {
      exit = run_loop(store, controller, handle, state, terminal, backend, channels, stops.token());
    } catch (...) {
      // A closed terminal fails its reads and writes as its SIGHUP comes
      // in: the signal, not the failure, says how the interface ends.
      if (!stops.interrupted() && (backend.connected() || !task::sleep_for(kHangUpGrace, stops.token())))
        throw;
      exit = RunLoopExit::Stopped;
    }
  }
  session.account_requested = exit == RunLoopExit::AccountRequested;
  if (exit == RunLoopExit::Stopped) session.stop_signal = stops.signal();
  if (session.account_requested) {
    // The driver runs the account screen, then the interface again on the
    // session shown now (still marked as ours), with the unsent text.
    session.composer_text = std::move(state.composer.text);
    session.showing = handle;
    return;
  }
  const char* close_reason = exit == RunLoopExit::Stopped ? "interrupted" : "quit";

  // The session the user switched to last is closed as the driver closes
  // the one it opened, and its mark given up.
  if (handle.snapshot().id != session.handle.snapshot().id) {
    app::close_and_push(handle, close_reason);
    handle.release();
  }
}

}  // namespace kelvane::tui
