#pragma once
// Driving the interface's event loop in-process: a terminal in memory whose
// keys come from a script of steps. Each step waits until its condition
// holds on the interface's state (checked on the loop's own thread, between
// two passes), then runs its action and types its keys. A step that waits
// longer than the patience closes the input, which ends the loop with an
// error naming nothing; `stuck_at` then says which step it was.
//
// By default a wait for a step's condition returns at once, as a poll that
// timed out. With `Waits::ForWakes` it returns only when the loop's `wake`
// is called: a loop that did not wake when a report arrives would wait
// until the patience runs out.
//
//   ScriptedTerminal terminal(state, {
//       {"type", nullptr, nullptr, typed("hello\n")},
//       {"turn ends", [](const TuiState& s) { return !s.turn.active; }, nullptr, {ctrl('q')}},
//   });

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "session/store/session_handle.hpp"
#include "session/store/session_store.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "term/keys.hpp"
#include "term/memory_backend.hpp"
#include "tui/input/event_loop.hpp"
#include "tui/input/loop_context.hpp"
#include "tui/state.hpp"

namespace kelvane::testing {

class ScriptedTerminal : public term::MemoryBackend {
 public:
  struct Step {
    std::string what;
    /// None: at once.
    std::function<bool(const tui::TuiState&)> until;
    /// Runs on the loop's thread before the keys are typed; may be empty.
    std::function<void()> action;
    std::vector<term::KeyEvent> keys;
  };

  enum class Waits : std::uint8_t { TimeOut, ForWakes };

  ScriptedTerminal(const tui::TuiState& state, std::vector<Step> steps,
                   std::chrono::milliseconds patience = std::chrono::seconds(20),
                   Waits waits = Waits::TimeOut);

  term::InputEvent read_event(task::Deadline deadline, std::stop_token stop) override;
  void wake() override;

  /// The step that waited in vain, or "the script ran out" when the loop
  /// read on after the last step.
  const std::optional<std::string>& stuck_at() const { return stuck_at_; }

 private:
  const tui::TuiState& state_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::chrono::milliseconds patience_;
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;
  std::optional<std::string> stuck_at_;
  Waits waits_;
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;  // guarded by wake_mutex_
};

/// Holds requests back until opened (or destroyed).
class Gate {
 public:
  ~Gate() { open(); }
  void open();
  /// Waits until open, at most `limit`.
  void wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

/// Everything an event loop runs with: a session in a scratch directory, a
/// controller talking to a stand-in service that serves the catalogue, the
/// interface's state on that session and its channels.
class InterfaceRig {
 public:
  explicit InterfaceRig(const std::function<void(config::RuntimeConfig&)>& adjust = {});
  ~InterfaceRig();
  InterfaceRig(const InterfaceRig&) = delete;
  InterfaceRig& operator=(const InterfaceRig&) = delete;

  std::filesystem::path workspace() const { return dir.path() / "work"; }
  tui::LoopContext context();
  /// Runs the loop on a scripted terminal; a step that waits in vain or an
  /// error of the loop fails the test (the exit is then Quit).
  tui::RunLoopExit run(std::vector<ScriptedTerminal::Step> steps,
                       ScriptedTerminal::Waits waits = ScriptedTerminal::Waits::TimeOut);

  /// Chat completions: the first request is answered with `first` once
  /// `gate` opens; every later one with `rest` at once.
  void gate_first_chat(Reply first, Reply rest);

  std::vector<std::string> event_kinds() const;
  std::vector<std::string> user_messages() const;
  std::size_t count_titles(std::string_view title) const;
  const tui::TranscriptEntry* last_titled(std::string_view title) const;

  TempDir dir;
  StandIn svc;
  session::SessionStore store;
  session::SessionHandle session;
  config::RuntimeConfig settings;
  controller::Controller controller;
  tui::TuiState state;
  tui::LoopChannels channels;
  Gate gate;

 private:
  std::shared_ptr<std::atomic<int>> chat_calls_ = std::make_shared<std::atomic<int>>(0);
};

/// Key presses typing `text`; a line feed is Enter.
std::vector<term::KeyEvent> typed(std::string_view text);
/// Control with a lower-case letter, as a terminal sends it.
term::KeyEvent ctrl(char letter);
term::KeyEvent key(term::KeyCode code, std::uint8_t mods = 0);

}  // namespace kelvane::testing
