#pragma once
// What the event loop lends, for the length of one key press or one
// composer line, to the code that acts on it: the pickers, the slash
// commands and the submission of prompts. Everything here belongs to the
// loop; the borrowers may change the state, the controller's modes and,
// when the session picker switches session, the session handle itself.

#include <cstdint>
#include <optional>
#include <string>

#include "controller/runtime_event_fwd.hpp"
#include "tui/records.hpp"
#include "tui/state.hpp"

namespace kelvane::controller {
class Controller;
}
namespace kelvane::session {
class SessionHandle;
class SessionStore;
}  // namespace kelvane::session

namespace kelvane::task {
template <class T>
class Receiver;
}

namespace kelvane::tui {

using ApprovalSender = task::Sender<ApprovalEnvelope>;
using ApprovalReceiver = task::Receiver<ApprovalEnvelope>;

/// How the event loop ended without an error: at the user's request, or
/// `Stopped` from outside (a signal asked the program to end).
enum class RunLoopExit : std::uint8_t { Quit = 0, AccountRequested = 1, Stopped = 2 };

/// What a composer line asks of the loop once it has run.
enum class CommandOutcome : std::uint8_t { Continue, Quit };

struct LoopContext {
  session::SessionStore& store;
  controller::Controller& controller;
  session::SessionHandle& session;
  TuiState& state;
  const controller::RuntimeEventSender& runtime_sender;
  const ApprovalSender& approval_sender;
};

/// Starts `prompt` at once when no turn runs; during a turn queues it
/// (in front, cancelling the turn, in interrupt mode) and records the
/// queued prompt in the session. Throws what ends the loop.
void submit_prompt(LoopContext& ctx, std::string prompt);

}  // namespace kelvane::tui
