#include "support/interface_loop.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <variant>

#include "session/record/session_event.hpp"
#include "support/hosted_fixtures.hpp"
#include "term/terminal.hpp"
#include "text/unicode.hpp"

namespace kelvane::testing {

// `state` is kept by reference: conditions see the loop's changes as they happen, and the state
// must outlive this terminal.
ScriptedTerminal::ScriptedTerminal(const tui::TuiState& state, std::vector<Step> steps,
                                   std::chrono::milliseconds patience, Waits waits)
    : term::MemoryBackend(term::Size{100, 30}),
      state_(state),
      steps_(std::move(steps)),
      patience_(patience),
      waits_(waits) {}

// The flag remembers a wake that comes before the loop starts waiting, so it is not lost. Several
// wakes before one read count as one.
void ScriptedTerminal::wake() {
  if (waits_ == Waits::TimeOut) {
    term::MemoryBackend::wake();
    return;
  }
  {
    std::lock_guard lock(wake_mutex_);
    wake_pending_ = true;
  }
  wake_cv_.notify_all();
}

term::InputEvent ScriptedTerminal::read_event(task::Deadline deadline, std::stop_token stop) {
  // The base is asked first and the script moves only when it has nothing, so the keys of one step
  // are used up before the next step's condition is tested.
  term::InputEvent event = term::MemoryBackend::read_event(deadline, stop);
  if (event.kind != term::InputKind::TimedOut) return event;
  // Once stuck, every further timed-out read reports Closed, and `stuck_at_` keeps the first
  // reason.
  if (stuck_at_) return term::InputEvent{term::InputKind::Closed, {}, {}};
  if (next_ == steps_.size()) {
    stuck_at_ = "the script ran out";
    return term::InputEvent{term::InputKind::Closed, {}, {}};
  }
  Step& step = steps_[next_];
  if (!step.until || step.until(state_)) {
    // The step is passed before its action runs, and clearing the start time gives the next step
    // its full patience.
    ++next_;
    waiting_since_.reset();
    if (step.action) step.action();
    for (const term::KeyEvent& k : step.keys) push_key(k);
    // Reads again so that the first key just queued is returned from this same call. A step
    // without keys simply waits here as an ordinary read.
    return term::MemoryBackend::read_event(deadline, stop);
  }
  if (waits_ == Waits::ForWakes) {
    std::unique_lock lock(wake_mutex_);
    // Patience here limits the gap between wakes, not the whole step: with 20 seconds, a wake
    // every 5 keeps the step waiting. The polling branch below counts from the step's first failed
    // check instead.
    if (!wake_cv_.wait_for(lock, patience_, [this] { return wake_pending_; })) {
      stuck_at_ = step.what + " (nothing woke the loop)";
      return term::InputEvent{term::InputKind::Closed, {}, {}};
    }
    wake_pending_ = false;
    return term::InputEvent{term::InputKind::Woken, {}, {}};
  }
  const auto now = std::chrono::steady_clock::now();
  if (!waiting_since_) waiting_since_ = now;
  if (now - *waiting_since_ > patience_) {
    stuck_at_ = step.what;
    return term::InputEvent{term::InputKind::Closed, {}, {}};
  }
  // Gives the turn's task time to report without spinning a core.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Passes the timeout on so the loop makes another pass, after which the condition is tested
  // again.
  return event;
}

std::vector<term::KeyEvent> typed(std::string_view text) {
  std::vector<term::KeyEvent> keys;
  // decode_one moves `pos` past the character it reads, so the loop has no increment, and a
  // multi-byte character becomes one key. "hi\n" gives h, i and Enter.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = text::decode_one(text, pos);
    keys.push_back(c == U'\n' ? term::KeyEvent::key(term::KeyCode::Enter) : term::KeyEvent::character(c));
  }
  return keys;
}

term::KeyEvent ctrl(char letter) {
  return term::KeyEvent::character(static_cast<char32_t>(letter), term::kControl);
}

term::KeyEvent key(term::KeyCode code, std::uint8_t mods) { return term::KeyEvent::key(code, mods); }

}  // namespace kelvane::testing

namespace kelvane::testing {
namespace {

config::RuntimeConfig rig_settings(const std::filesystem::path& dir, const std::string& base_url,
                                   const std::function<void(config::RuntimeConfig&)>& adjust) {
  config::RuntimeConfig cfg;
  cfg.api_base_url = base_url;
  cfg.api_key = "k1";
  cfg.model = "m1";
  cfg.shell = "/bin/sh";
  cfg.safety_mode = config::SafetyMode::Autonomous;
  cfg.interaction_mode = config::InteractionMode::Apply;
  cfg.busy_input_mode = config::BusyInputMode::Queue;
  cfg.paths.sessions_dir = dir / "sessions";
  cfg.paths.state_db_path = dir / "data" / "state.sqlite";
  cfg.paths.skills_dir = dir / "skills";
  cfg.paths.repo_profiles_dir = dir / "profiles";
  // Runs last, so a test can override any value above, including the scratch paths.
  if (adjust) adjust(cfg);
  return cfg;
}

session::SessionHandle rig_session(const session::SessionStore& store,
                                   const std::filesystem::path& workspace) {
  std::filesystem::create_directories(workspace);
  return store.create_session({.cwd = workspace, .model = "m1"});
}

}  // namespace

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

// Returns the same way whether the gate opened or `limit` passed, so a forgotten open() delays the
// caller but does not hang it. Once open, the gate stays open and later waits return at once.
void Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [this] { return open_; });
}

// Members are built in the order the class declares them, and later ones use earlier ones:
// settings needs the service's address, the controller needs settings, and state needs the
// session. Reordering the fields would read unbuilt members.
InterfaceRig::InterfaceRig(const std::function<void(config::RuntimeConfig&)>& adjust)
    : store(dir.path() / "sessions"),
      session(rig_session(store, dir.path() / "work")),
      settings(rig_settings(dir.path(), svc.base_url(), adjust)),
      controller(settings),
      state(tui::TuiState::new_with_busy_input_mode(session.snapshot(), settings.model, {},
                                                    settings.safety_mode, settings.reasoning_mode,
                                                    settings.busy_input_mode, {})),
      channels(tui::LoopChannels::open()) {
  hosted::serve_catalogue(svc);
}

// Runs before any member is destroyed, so a handler blocked in gate_first_chat is released while
// the gate and the service still exist.
InterfaceRig::~InterfaceRig() { gate.open(); }

tui::LoopContext InterfaceRig::context() {
  return tui::LoopContext{
      store, controller, session, state, channels.runtime_sender, channels.approval_sender};
}

tui::RunLoopExit InterfaceRig::run(std::vector<ScriptedTerminal::Step> steps, ScriptedTerminal::Waits waits) {
  ScriptedTerminal input(state, std::move(steps), std::chrono::seconds(20), waits);
  term::Terminal terminal(input, term::ColorMode::NoColor);
  try {
    return tui::run_loop(store, controller, session, state, terminal, input, channels);
  } catch (const std::exception& e) {
    // The loop's own error does not name the step, so the failure adds it along with the status
    // line.
    ADD_FAILURE() << "the loop ended with \"" << e.what()
                  << "\"; waiting for: " << input.stuck_at().value_or("-") << "; status: " << state.status;
    return tui::RunLoopExit::Quit;
  }
}

void InterfaceRig::gate_first_chat(Reply first, Reply rest) {
  // The counter belongs to the rig and is not reset here. Calling this again after a chat request
  // has arrived means the new `first` is not used. fetch_add lets just one of several simultaneous
  // requests see 0.
  auto calls = chat_calls_;
  svc.on("POST", "/v1/chat/completions").handle([this, calls, first, rest](const RecordedRequest&) {
    if (calls->fetch_add(1) == 0) {
      gate.wait();
      return first;
    }
    return rest;
  });
}

std::vector<std::string> InterfaceRig::event_kinds() const {
  std::vector<std::string> kinds;
  for (const session::SessionEvent& e : session.load_events()) kinds.emplace_back(e.kind_name());
  return kinds;
}

std::vector<std::string> InterfaceRig::user_messages() const {
  std::vector<std::string> messages;
  for (const session::SessionEvent& e : session.load_events()) {
    if (const auto* m = std::get_if<session::SessionEvent::UserMessage>(&e.value))
      messages.push_back(m->content);
  }
  return messages;
}

std::size_t InterfaceRig::count_titles(std::string_view title) const {
  std::size_t n = 0;
  for (const tui::TranscriptEntry& entry : state.transcript.entries) n += entry.title == title ? 1 : 0;
  return n;
}

// Searches from the newest entry and gives null when no title matches exactly. The pointer refers
// into the transcript, so use it before the entries change.
const tui::TranscriptEntry* InterfaceRig::last_titled(std::string_view title) const {
  for (auto it = state.transcript.entries.rbegin(); it != state.transcript.entries.rend(); ++it) {
    if (it->title == title) return &*it;
  }
  return nullptr;
}

}  // namespace kelvane::testing
