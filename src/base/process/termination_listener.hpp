#pragma once
// Catching the signals that ask a long-running command to end (SIGTERM,
// SIGINT, SIGHUP), for a command that must tidy up first: the daemon stops
// the run in progress, kills its tools' processes and records the run, then
// ends by the same signal, so that whoever sent it sees the usual outcome.
//
//   process::TerminationListener termination;
//   std::stop_callback on_signal(termination.token(), [&] { server.stop(); });
//   ...
//   if (termination.signal() != 0) termination.end_process();
//
// The three signals get their default action back at the first one, so a
// second signal while the first is handled ends the process at once; they
// get it back too when the listener goes.

#include "process/signal_listener.hpp"

namespace kelvane::process {

class TerminationListener : public SignalListener {
 public:
  TerminationListener() : SignalListener(SecondSignal::EndsProcess) {}
};

}  // namespace kelvane::process
