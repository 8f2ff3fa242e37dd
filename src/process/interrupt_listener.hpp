#pragma once
// Catching Ctrl-C (SIGINT) for a command that must answer it itself: the
// one-shot run records the interruption and closes its session instead of
// dying mid-write.
//
// Once a listener has started, SIGINT is caught for the rest of the process:
// its default action (ending the process) never comes back, so a second
// Ctrl-C while the first is being handled does not cut that work short.
// Before the first listener starts, SIGINT keeps its default action.
//
//   process::InterruptListener interrupts;
//   auto next = receiver.recv(interrupts.token());  // Cancelled on Ctrl-C
//
// The signal handler only writes a byte to a pipe; a watcher thread turns
// that into a stop request, so waits that already take a stop token can be
// cut short by Ctrl-C.

#include <stop_token>
#include <thread>

namespace kelvane::process {

class InterruptListener {
 public:
  /// Installs the process's SIGINT handler (once per process) and starts
  /// watching. Interrupts that arrived before this listener started do not
  /// count. Throws `Error` when the handler or the watcher cannot be set up.
  InterruptListener();
  /// Stops watching; the handler stays installed.
  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

  /// Stopped at the first SIGINT after this listener started.
  std::stop_token token() const { return interrupted_.get_token(); }
  bool interrupted() const { return interrupted_.stop_requested(); }

 private:
  std::stop_source interrupted_;
  int wake_fd_ = -1;  // written by the destructor to end the watcher
  std::jthread watcher_;
};

}  // namespace kelvane::process
