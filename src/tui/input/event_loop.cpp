#include "tui/input/event_loop.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "error/error.hpp"
#include "task/wait.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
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
void apply_runtime_events(LoopContext& ctx, controller::RuntimeEventReceiver& events) {
  const bool turn_task_returned = ctx.state.turn.unsettled && ctx.state.turn.unsettled->is_set();
  while (auto next = events.try_recv()) {
    const auto* complete = std::get_if<controller::RuntimeEvent::TurnComplete>(&next->value);
    std::optional<session::ExecutionTrace> complete_trace;
    if (complete != nullptr) complete_trace = complete->trace;
    ctx.state.apply_runtime_event(std::move(*next));
    if (complete != nullptr) append_turn_summary(ctx, std::move(complete_trace));
  }
  if (turn_task_returned) ctx.state.turn.unsettled.reset();
}

void take_approvals(TuiState& state, ApprovalReceiver& approvals) {
  while (auto next = approvals.try_recv()) state.enqueue_approval(std::move(*next));
}

// At most one prompt starts per pass, and only once the previous turn's
// task has settled. A prompt held back at submission goes first; queued
// prompts wait for the approvals to be answered too.
void start_next_prompt(LoopContext& ctx) {
  TuiState& state = ctx.state;
  if (state.turn.active || state.turn.unsettled) return;
  std::optional<std::string> prompt = std::exchange(state.composer.held_prompt, std::nullopt);
  if (!prompt) {
    if (state.approvals.pending) return;
    prompt = state.composer.pop_queued_prompt();
  }
  if (prompt)
    start_prompt_task(ctx.controller, ctx.session, ctx.runtime_sender, ctx.approval_sender, state,
                      std::move(*prompt));
}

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
                     term::Backend& input, LoopChannels& channels) {
  LoopContext ctx{store, controller, session, state, channels.runtime_sender, channels.approval_sender};
  // Whichever way the loop ends, nothing of a running turn may write to the
  // session after it: the caller closes the session next.
  struct StopTurnOnExit {
    LoopContext& ctx;
    ~StopTurnOnExit() { stop_turn_for_exit(ctx.controller, ctx.session, ctx.state); }
  } stop_turn_on_exit{ctx};

  for (;;) {
    apply_runtime_events(ctx, channels.runtime_receiver);
    take_approvals(state, channels.approval_receiver);
    start_next_prompt(ctx);
    terminal.draw([&state](term::Frame& frame) {
      state.view.screen_area = frame.area();
      draw(frame, state);
    });
    const term::InputEvent event = input.read_event(task::Deadline::after(kInputPoll), {});
    switch (event.kind) {
      case term::InputKind::Key:
        if (std::optional<RunLoopExit> exit = dispatch_key(ctx, event.key)) return *exit;
        break;
      case term::InputKind::Closed:
        throw Error("read terminal input: the terminal closed its input");
      case term::InputKind::Resize:
      case term::InputKind::Woken:
      case term::InputKind::TimedOut:
      case term::InputKind::Cancelled:
        break;
    }
  }
}

}  // namespace kelvane::tui
