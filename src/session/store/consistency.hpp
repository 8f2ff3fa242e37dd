#pragma once
// Checks and repairs of a session's events left with gaps by a process that
// ended in the middle of a turn: a tool call recorded without its result, a
// result without the call that asked for it, a recursive call started and
// never finished. The repairs are computed here over a list of events and
// never written: the caller appends the events a repair synthesised (always
// the last ones of its result, see `EventRepair::synthesized`) to the
// session's log, in order.
//
// The repairs log a warning (target "kelvane::session") when they find
// something to repair; nothing here fails.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "time/timestamp.hpp"

namespace kelvane::session {

struct SessionEvent;

/// The gaps of a log. Each list holds each id once, in the order of the
/// first event that named it; three empty lists mean a consistent log.
struct EventConsistencyReport {
  /// Call ids of "tool_invocation" events that no "tool_result" answers.
  std::vector<std::string> orphan_invocations;
  /// Call ids of "tool_result" events that no "tool_invocation" announced.
  std::vector<std::string> dangling_results;
  /// Ids of "recursive_call_started" events that no "recursive_call_finished"
  /// closes (a finish without a start is not reported).
  std::vector<std::string> unmatched_recursive;

  bool consistent() const {
    return orphan_invocations.empty() && dangling_results.empty() && unmatched_recursive.empty();
  }
  bool operator==(const EventConsistencyReport&) const = default;
};

/// A repaired list of events: the events kept, in their order, followed by
/// the `synthesized_count` events the repair made (one failed stub
/// "tool_result" per distinct orphan call, in the order the calls were first
/// met, then one "turn_interrupted" naming them).
struct EventRepair {
  std::vector<SessionEvent> events;
  std::size_t synthesized_count = 0;

  /// The events to append to the session's log, in order.
  std::span<const SessionEvent> synthesized() const;
};

/// Looks for the three kinds of gap over the whole list.
EventConsistencyReport validate_event_consistency(const std::vector<SessionEvent>& events);

/// `validate_event_consistency` over events handed over one at a time, in
/// log order, so that a long log need not be held whole.
class ConsistencyCheck {
 public:
  ConsistencyCheck();
  ~ConsistencyCheck();
  ConsistencyCheck(ConsistencyCheck&&) noexcept;
  ConsistencyCheck& operator=(ConsistencyCheck&&) noexcept;

  void add(const SessionEvent& event);
  /// The gaps of the events added so far.
  EventConsistencyReport report() const;

 private:
  struct Ids;
  std::unique_ptr<Ids> ids_;
};

/// The `orphan_invocations` of the report: calls that never got a result, in
/// any turn, not only the last.
std::vector<std::string> detect_orphan_tool_invocations(const std::vector<SessionEvent>& events);

/// The repair of a session being opened: results without a call are left out
/// (the log on disk keeps them), orphan calls stay and get stub results, and
/// a "turn_interrupted" at `now` names them, carrying the trace of the last
/// event kept. Unfinished recursive calls are reported only: a list whose
/// only gap is one comes back unchanged.
EventRepair repair_event_consistency(std::vector<SessionEvent> events, time::Timestamp now = time::now_utc());

/// The repair of a turn cut off at shutdown: every event stays, orphan calls
/// get stub results, and a "turn_interrupted" at `now` names them, carrying
/// the trace of the last event of the list.
EventRepair repair_orphan_events(std::vector<SessionEvent> events, time::Timestamp now = time::now_utc());

}  // namespace kelvane::session
