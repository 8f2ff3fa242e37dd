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
// The handler only writes the signal's number to a pipe and gives the three
// signals back their default action, so a second signal while the first is
// handled ends the process at once. A watcher thread turns the number into
// a stop request.

#include <atomic>
#include <stop_token>
#include <thread>

namespace kelvane::process {

class TerminationListener {
 public:
  /// Installs the handlers and starts watching. Throws `Error` when the
  /// handlers or the watcher cannot be set up.
  TerminationListener();
  /// Stops watching and gives the signals back their default action.
  ~TerminationListener();
  TerminationListener(const TerminationListener&) = delete;
  TerminationListener& operator=(const TerminationListener&) = delete;

  /// Stopped at the first of the signals.
  std::stop_token token() const { return caught_.get_token(); }
  /// The signal caught first, or 0.
  int signal() const { return signal_.load(); }
  /// Ends the process by the signal caught (its default action); by SIGTERM
  /// when none was.
  [[noreturn]] void end_process() const;

 private:
  std::stop_source caught_;
  std::atomic<int> signal_{0};
  int wake_fd_ = -1;  // written by the destructor to end the watcher
  std::jthread watcher_;
};

}  // namespace kelvane::process
