#pragma once
// When the task of a turn has really stopped. The interface learns that a
// turn is over from the turn's last report, but the task may still be on
// its way out: sending a second error report, or unwinding from a stop in
// the middle of a read. Until the task has returned, a new turn must not
// start on the same session, nor may the interruption be recorded. The
// task sets this signal as its very last act, after everything it sends.

#include <memory>
#include <utility>

#include "task/wait.hpp"

namespace kelvane::tui {

/// Shared between the task (which sets it) and whoever waits for it; copies
/// refer to one signal. Thread-safe.
class TurnTaskEnd {
 public:
  TurnTaskEnd();

  /// The task has returned; wakes every waiter. Setting twice is harmless.
  void set() const;
  bool is_set() const;
  /// Waits until set or until `deadline`; true when set.
  bool wait(task::Deadline deadline) const;

  /// Sets the signal when destroyed: declared first in a task's body, it
  /// goes last, whichever way the body ends.
  class SetOnExit;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class TurnTaskEnd::SetOnExit {
 public:
  explicit SetOnExit(TurnTaskEnd end) : end_(std::move(end)) {}
  ~SetOnExit() { end_.set(); }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  TurnTaskEnd end_;
};

}  // namespace kelvane::tui
