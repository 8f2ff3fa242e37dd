#include "tui/input/event_loop.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "error/error.hpp"
#include "session/record/session_event.hpp"
#include "task/wait.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
#include "tui/input/frame_pacer.hpp"
#include "tui/input/key_dispatch.hpp"
#include "tui/turn/approvals.hpp"
#include "tui/turn/cancellation.hpp"
#include "tui/turn/prompt_task.hpp"
#include "tui/view/frame.hpp"

namespace kelvane::tui {
namespace {

// --- The cycle -------------------------------------------------------------

// Records the summary entry a completed turn left in the transcript.
void append_turn_summary(LoopContext& ctx, std::optional<session::ExecutionTrace> trace) {
  const TranscriptEntry* summary = ctx.state.transcript.latest_turn_summary_entry();
  if (summary == nullptr) return;
  ctx.session.append_event(session::SessionEvent::TurnSummary{
      .at = time::now_utc(), .status = ctx.state.status, .detail = summary->body, .trace = std::move(trace)});
}

// Applies every waiting report in arrival order. A turn task that had
// returned before the drain began has nothing left in the channel after it:
// from then on the next turn may start without a late report of this one
// ending it.
// True when anything changed.
bool apply_runtime_events(LoopContext& ctx, controller::RuntimeEventReceiver& events) {
  const bool turn_task_returned = ctx.state.turn.unsettled && ctx.state.turn.unsettled->is_set();
  bool applied = false;
  while (auto next = events.try_recv()) {
    applied = true;
    const auto* complete = std::get_if<controller::RuntimeEvent::TurnComplete>(&next->value);
    std::optional<session::ExecutionTrace> complete_trace;
    if (complete != nullptr) complete_trace = complete->trace;
    ctx.state.apply_runtime_event(std::move(*next));
    if (complete != nullptr) append_turn_summary(ctx, std::move(complete_trace));
  }
  if (turn_task_returned) ctx.state.turn.unsettled.reset();
  return applied || turn_task_returned;
}

// True when a request came.
bool take_approvals(TuiState& state, ApprovalReceiver& approvals) {
  bool taken = false;
  for (; auto next = approvals.try_recv(); taken = true) state.enqueue_approval(std::move(*next));
  return taken;
}

// At most one prompt starts per pass, and only once the previous turn's
// task has settled. A prompt held back at submission goes first; queued
// prompts wait for the approvals to be answered too.
// True when one started.
bool start_next_prompt(LoopContext& ctx) {
  TuiState& state = ctx.state;
  if (state.turn.active || state.turn.unsettled) return false;
  std::optional<std::string> prompt = std::exchange(state.composer.held_prompt, std::nullopt);
  if (!prompt) {
    if (state.approvals.pending) return false;
    prompt = state.composer.pop_queued_prompt();
  }
  if (!prompt) return false;
  start_prompt_task(ctx.controller, ctx.session, ctx.runtime_sender, ctx.approval_sender, state,
                    std::move(*prompt));
  return true;
}

// What the screen shows of a running turn changes with time alone (the
// countdown to a retry, the phase of the draft): while it runs, a frame is
// drawn at least once per poll even when nothing reported.
bool shows_passing_time(const TuiState& state) { return state.turn.active || state.turn.live_progress; }

// While the loop runs, a report or an approval request that arrives wakes
// its wait for input; the hooks go before the terminal does.
class WakeOnArrival {
 public:
  WakeOnArrival(LoopChannels& channels, term::Backend& input) : channels_(channels) {
    channels_.runtime_receiver.set_arrival_hook([&input] { input.wake(); });
    channels_.approval_receiver.set_arrival_hook([&input] { input.wake(); });
  }
  ~WakeOnArrival() {
    channels_.runtime_receiver.set_arrival_hook({});
    channels_.approval_receiver.set_arrival_hook({});
  }
  WakeOnArrival(const WakeOnArrival&) = delete;
  WakeOnArrival& operator=(const WakeOnArrival&) = delete;

 private:
  LoopChannels& channels_;
};

}  // namespace

LoopChannels LoopChannels::open() {
  auto [runtime_tx, runtime_rx] = controller::runtime_event_channel();
  auto [approval_tx, approval_rx] = task::channel<ApprovalEnvelope>();
  return LoopChannels{std::move(runtime_tx), std::move(runtime_rx), std::move(approval_tx),
                      std::move(approval_rx)};
}

void submit_prompt(LoopContext& ctx, std::string prompt) {
  TuiState& state = ctx.state;
  if (!state.turn.active) {
    if (!state.turn.unsettled && !state.composer.held_prompt) {
      start_prompt_task(ctx.controller, ctx.session, ctx.runtime_sender, ctx.approval_sender, state,
                        std::move(prompt));
      return;
    }
    // The turn before has reported its end but its task is still on its
    // way out: the prompt starts as soon as it has settled.
    if (!state.composer.held_prompt) {
      state.composer.held_prompt = std::move(prompt);
      return;
    }
    state.enqueue_prompt(prompt);
  } else if (state.modes.busy_input == config::BusyInputMode::Interrupt) {
    request_active_cancel(ctx.controller, ctx.session, ctx.runtime_sender, state);
    state.enqueue_prompt_front(prompt);
  } else {
    state.enqueue_prompt(prompt);
  }
  ctx.session.append_event(
      session::SessionEvent::QueuedPrompt{.at = time::now_utc(), .content = std::move(prompt)});
}

RunLoopExit run_loop(session::SessionStore& store, controller::Controller& controller,
                     session::SessionHandle& session, TuiState& state, term::Terminal& terminal,
                     term::Backend& input, LoopChannels& channels, std::stop_token stop) {
  LoopContext ctx{store, controller, session, state, channels.runtime_sender, channels.approval_sender};
  // Whichever way the loop ends, nothing of a running turn may write to the
  // session after it: the caller closes the session next.
  struct StopTurnOnExit {
    LoopContext& ctx;
    ~StopTurnOnExit() { stop_turn_for_exit(ctx.controller, ctx.session, ctx.state); }
  } stop_turn_on_exit{ctx};

  const WakeOnArrival wake_on_arrival(channels, input);
  FramePacer pacer;
  // After a key, the keys typed behind it (a paste, fast typing) are taken
  // before the next frame is drawn.
  bool taking_typed_keys = false;
  for (;;) {
    if (stop.stop_requested()) return RunLoopExit::Stopped;
    if (apply_runtime_events(ctx, channels.runtime_receiver)) pacer.request();
    if (take_approvals(state, channels.approval_receiver)) pacer.request();
    if (start_next_prompt(ctx)) pacer.request();
    FramePacer::Clock::time_point now = FramePacer::Clock::now();
    if (shows_passing_time(state) && (!pacer.last_frame() || now - *pacer.last_frame() >= kInputPoll))
      pacer.request();
    if (!taking_typed_keys && pacer.due(now)) {
      terminal.draw([&state](term::Frame& frame) {
        state.view.screen_area = frame.area();
        draw(frame, state);
      });
      pacer.drawn(now);
      now = FramePacer::Clock::now();
    }

    // The poll stays the longest wait: a report is applied and the time
    // shown moves on within it even if a wake went missing.
    task::Deadline deadline = task::Deadline::after(kInputPoll);
    if (taking_typed_keys) {
      deadline = task::Deadline::at(now);
    } else if (const std::optional<FramePacer::Clock::time_point> frame_at = pacer.next_frame_at(now)) {
      deadline = deadline.earliest(task::Deadline::at(*frame_at));
    }
    const term::InputEvent event = input.read_event(deadline, stop);
    taking_typed_keys = false;
    switch (event.kind) {
      case term::InputKind::Key:
        if (std::optional<RunLoopExit> exit = dispatch_key(ctx, event.key)) return *exit;
        pacer.request();
        taking_typed_keys = true;
        break;
      case term::InputKind::Closed:
        throw Error("read terminal input: the terminal closed its input");
      case term::InputKind::Resize:
        pacer.request();
        break;
      case term::InputKind::Resumed:
        // Whatever the shell drew while the program was stopped goes.
        terminal.invalidate();
        pacer.request();
        break;
      case term::InputKind::Woken:
      case term::InputKind::TimedOut:
      case term::InputKind::Cancelled:
        break;
    }
  }
}

}  // namespace kelvane::tui
