#pragma once
// Steps whose failure is tolerated on purpose (a clean-up, a cache, a
// marker file): the failure changes nothing for the caller, but its cause
// is still written to the log at debug level, so that `KELVANE_LOG=debug`
// shows why the step did not happen instead of nothing at all.
//
//   } catch (...) {
//     log::best_effort_failed("kelvane::agentic", "remove lock file");
//   }
//
//   log::best_effort("kelvane::state", "touch marker", [&] { touch(path); });
//
// An expected miss (a file that may be absent, a branch that may not exist)
// is no failure: it is answered by an optional, not thrown and caught here.

#include <string_view>
#include <utility>

namespace kelvane::log {

/// Inside a catch block: logs "best-effort step failed" at debug level under
/// `target`, with `what` (the step) and the cause of the exception in
/// flight (an `Error`'s whole chain, another exception's text). Never
/// throws, whatever is in flight.
void best_effort_failed(std::string_view target, std::string_view what) noexcept;

/// Runs `f`; whatever it throws is logged as above and swallowed. True when
/// `f` returned normally.
template <class F>
bool best_effort(std::string_view target, std::string_view what, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    best_effort_failed(target, what);
    return false;
  }
}

}  // namespace kelvane::log
