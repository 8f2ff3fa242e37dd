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
//
// The signal handler only writes a byte to a pipe; a watcher thread turns
// that into a stop request, so waits that already take a stop token can be
// cut short by Ctrl-C.

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

namespace kelvane::process {

class InterruptListener {
 public:
  /// Installs the process's handlers (once per process) and starts
  /// watching. Interrupts that arrived before this listener started do not
  /// count. Throws `Error` when the handler or the watcher cannot be set up.
  InterruptListener();
  /// Stops watching; the handler stays installed.
  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

  /// Stopped at the first request after this listener started.
  std::stop_token token() const { return interrupted_.get_token(); }
  bool interrupted() const { return interrupted_.stop_requested(); }
  /// The signal that stopped the token (SIGINT, SIGTERM or SIGHUP); 0
  /// while it is not stopped.
  int signal() const { return signal_->load(); }

 private:
  std::stop_source interrupted_;
  // Shared with the watcher, which sets it before stopping the token.
  std::shared_ptr<std::atomic<int>> signal_ = std::make_shared<std::atomic<int>>(0);
  int wake_fd_ = -1;  // written by the destructor to end the watcher
  std::jthread watcher_;
};

}  // namespace kelvane::process
