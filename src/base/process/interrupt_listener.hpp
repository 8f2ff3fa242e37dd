#pragma once
// Catching the requests to stop for a command that must answer them
// itself: Ctrl-C (SIGINT), a termination request (SIGTERM, from `kill` or a
// process manager) and a closed terminal (SIGHUP). The one-shot run then
// stops its turn (its child processes killed), records the interruption and
// closes its session instead of dying mid-write and leaving the turn's
// commands running.
//
// Once a listener has started, the three are caught for the rest of the
// process: their default action (ending the process) never comes back, so
// a second request while the first is being handled does not cut that work
// short. Before the first listener starts, they keep their default action.
//
//   process::InterruptListener interrupts;
//   auto next = receiver.recv(interrupts.token());  // Cancelled on Ctrl-C
//   ... return 128 + interrupts.signal();

#include "process/signal_listener.hpp"

namespace kelvane::process {

class InterruptListener : public SignalListener {
 public:
  InterruptListener() : SignalListener(SecondSignal::Caught) {}
};

}  // namespace kelvane::process
