#pragma once
// Catching the signals that ask a command to stop (SIGINT from Ctrl-C,
// SIGTERM from `kill` or a process manager, SIGHUP from a closed terminal)
// and turning the first of them into a stop request, so that waits which
// already take a stop token end early and the command can tidy up.
//
// The signal handler only writes the signal's number to a pipe (made once
// and kept for the process's life, so that a handler running late never
// writes to a descriptor reused since); a watcher thread turns it into the
// stop request. Signals that arrived before a listener started do not
// count for it. What a second signal does is the listener's policy:
// `SecondSignal::EndsProcess` gives the three signals back their default
// action at the first one (and again when the listener goes), so a second
// signal ends the process at once; `SecondSignal::Caught` keeps them caught
// for the rest of the process once one came, so that a second one cannot
// cut short the work that answers the first (a listener that caught none
// gives them back the actions they had before it when it goes).

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "fs/unique_fd.hpp"

namespace kelvane::process {

enum class SecondSignal { EndsProcess, Caught };

class SignalListener {
 public:
  /// Installs the handlers and starts watching. Throws `Error` when the
  /// handlers or the watcher cannot be set up.
  explicit SignalListener(SecondSignal second);
  /// Stops watching; with `SecondSignal::EndsProcess` the signals get their
  /// default action back; with `Caught` the handler stays installed when a
  /// signal came, and the earlier actions come back when none did.
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  /// Stopped at the first of the signals after this listener started.
  std::stop_token token() const { return caught_.get_token(); }
  bool interrupted() const { return caught_.stop_requested(); }
  /// The signal that stopped the token (SIGINT, SIGTERM or SIGHUP); 0
  /// while it is not stopped. A later signal does not change it.
  int signal() const { return signal_.load(); }
  /// Ends the process by the signal caught (its default action); by SIGTERM
  /// when none was.
  [[noreturn]] void end_process() const;

 private:
  struct EarlierActions;

  SecondSignal second_;
  std::unique_ptr<EarlierActions> earlier_;  // what the signals did before
  std::stop_source caught_;
  std::atomic<int> signal_{0};  // set by the watcher before it stops the token
  fs::UniqueFd wake_;           // written by the destructor to end the watcher
  std::jthread watcher_;
};

}  // namespace kelvane::process
