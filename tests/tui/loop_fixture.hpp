#pragma once
// What the slash commands and the pickers borrow from the event loop, made
// real in a scratch home: a session store (indexing into the state
// database, as the program's does) with one open session, a
// controller whose per-user paths all lie in the scratch home, the
// interface state of that session, and the loop's two channels. Nothing
// here talks to a hosted service: the commands under test never run a turn.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "session/store/session_handle.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"
#include "support/temp_dir.hpp"
#include "task/channel.hpp"
#include "text/unicode.hpp"
#include "tui/commands/command_dispatch.hpp"
#include "tui/input/loop_context.hpp"

namespace kelvane::testing {

inline protocol::ModelSummary catalogue_model(std::string id, std::string display_name) {
  protocol::ModelSummary model;
  model.id = std::move(id);
  model.display_name = std::move(display_name);
  return model;
}

class LoopFixture {
 public:
  LoopFixture()
      : workspace_(make_dir(home_.path() / "work")),
        store_(home_.path() / "sessions", state::LocalState::open(home_.path() / "state.db")),
        session_(
            store_.create_session({.cwd = workspace_, .model = "m1", .api_base_url = "http://127.0.0.1:9"})),
        controller_(settings(home_.path())),
        state_(tui::TuiState::with_transcript(session_.snapshot(), "m1",
                                              {catalogue_model("m2", "Model Two"),
                                               catalogue_model("m1", "Model One"), catalogue_model("m3", "")},
                                              config::SafetyMode::Autonomous, config::ReasoningMode::RlmAuto,
                                              config::BusyInputMode::Queue, {})),
        runtime_(controller::runtime_event_channel()),
        approvals_(task::channel<tui::ApprovalEnvelope>()),
        ctx_{store_, controller_, session_, state_, runtime_.first, approvals_.first} {}

  static config::RuntimeConfig settings(const std::filesystem::path& home) {
    config::RuntimeConfig cfg;
    cfg.api_base_url = "http://127.0.0.1:9";
    cfg.api_key = "k1";
    cfg.model = "m1";
    cfg.shell = "/bin/sh";
    cfg.paths.sessions_dir = home / "sessions";
    cfg.paths.repo_profiles_dir = home / "profiles";
    cfg.paths.skills_dir = home / "skills";
    cfg.paths.state_db_path = home / "state.db";
    return cfg;
  }

  /// Types `line` into the composer and presses Enter on it, as the loop
  /// hands a composer line over: trimmed, parsed, dispatched.
  tui::CommandOutcome enter(const std::string& line) {
    state_.composer.text = line;
    const std::string trimmed(text::trim(line));
    return tui::dispatch_composer_line(ctx_, tui::parse_composer_command(trimmed), trimmed);
  }

  const tui::TranscriptEntry& last_entry() const { return state_.transcript.entries.back(); }
  std::vector<session::SessionEvent> events() const { return session_.load_events(); }

  /// Makes every later write of the open session's log fail.
  void break_session_log() const {
    const std::filesystem::path log = session_.session_dir() / "events.jsonl";
    std::filesystem::remove(log);
    std::filesystem::create_directory(log);
  }

 protected:
  static std::filesystem::path make_dir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }

  kelvane::testing::TempDir home_;
  std::filesystem::path workspace_;
  session::SessionStore store_;
  session::SessionHandle session_;
  controller::Controller controller_;
  tui::TuiState state_;
  std::pair<controller::RuntimeEventSender, controller::RuntimeEventReceiver> runtime_;
  std::pair<tui::ApprovalSender, tui::ApprovalReceiver> approvals_;
  tui::LoopContext ctx_;
};

}  // namespace kelvane::testing
