#pragma once
// The event loop of the full-screen interface. It owns the state for its
// whole life and repeats one cycle until the user quits or asks for the
// account screen: apply what the running turn reported, take in approval
// requests, start the next prompt when nothing runs, draw when something
// changed (frame_pacer.hpp), wait up to 50 ms for input, and act on one key
// press (key_dispatch.hpp routes it). A report or an approval request that
// arrives during the wait ends it at once.

#include <chrono>
#include <optional>
#include <stop_token>

#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "session/store/session_handle.hpp"
#include "session/store/session_store.hpp"
#include "term/backend.hpp"
#include "term/terminal.hpp"
#include "tui/input/loop_context.hpp"
#include "tui/state.hpp"

namespace kelvane::tui {

/// The longest one pass waits for input: a running turn's screen is drawn
/// again at least this often, and a report that arrives is shown within it
/// even should its wake-up be lost.
inline constexpr std::chrono::milliseconds kInputPoll{50};

/// Both channels of the interface, each end held by the loop. The turn and
/// cancellation tasks get copies of the senders.
struct LoopChannels {
  controller::RuntimeEventSender runtime_sender;
  controller::RuntimeEventReceiver runtime_receiver;
  ApprovalSender approval_sender;
  ApprovalReceiver approval_receiver;

  static LoopChannels open();
};

/// Runs the loop until Quit or AccountRequested, or Stopped once `stop` is
/// requested. Frames go to `terminal`; input is read from `input` (the
/// backend the terminal draws on). Errors of the terminal, of the session
/// appends it makes and of the commands are thrown. Before it returns or
/// throws, a turn still running is stopped and its interruption recorded.
RunLoopExit run_loop(session::SessionStore& store, controller::Controller& controller,
                     session::SessionHandle& session, TuiState& state, term::Terminal& terminal,
                     term::Backend& input, LoopChannels& channels, std::stop_token stop = {});

}  // namespace kelvane::tui
