/*
 * Pairs tool calls with results, and recursive starts with finishes, purely by id over a whole
 * list of events, then fills the gaps that tool calls leave. Ids are gathered into ordered sets
 * whose differences are the gaps, so neither the position nor the number of events sharing an id
 * affects a match. Both repairs first look for gaps and hand the list back untouched when they
 * have nothing to do. Otherwise they end in the same helper, which appends stub results and one
 * interruption, and counts them so that the caller can pick out the new tail.
 */
#include "session/store/consistency.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "session/record/session_event.hpp"

namespace kelvane::session {
namespace consistency_ids {

// Ids in the order they were first added, each once.
class IdList {
 public:
  // Only the first insertion of an id reaches the list, so a repeated id keeps its earliest place.
  void add(const std::string& id) {
    if (seen_.insert(id).second) ids_.push_back(id);
  }
  bool contains(const std::string& id) const { return seen_.contains(id); }
  const std::vector<std::string>& ids() const { return ids_; }

  // The ids of this list that `other` lacks, in this list's order.
  std::vector<std::string> missing_from(const IdList& other) const {
    std::vector<std::string> missing;
    for (const auto& id : ids_) {
      if (!other.contains(id)) missing.push_back(id);
    }
    return missing;
  }

 private:
  // The set answers lookups and the vector keeps the order; both must hold the same ids, so they
  // change only together in `add`.
  std::unordered_set<std::string> seen_;
  std::vector<std::string> ids_;
};

// Compared both ways: with calls a and b and results b and c, invoked lacks an answer for a (an
// orphan), and answered lacks a call for c (dangling).
struct ToolCallIds {
  IdList invoked;
  IdList answered;
};

}  // namespace consistency_ids

// A view into `events`, valid only while that vector lives and is not changed. The count must not
// exceed the size of `events`, which holds as long as the synthesized events stay at its end.
std::span<const SessionEvent> EventRepair::synthesized() const {
  return std::span<const SessionEvent>(events).last(synthesized_count);
}

namespace {

using consistency_ids::IdList;
using consistency_ids::ToolCallIds;

constexpr std::string_view kRepairLogTarget = "kelvane::session";
constexpr std::string_view kStubResultContent = "[turn was interrupted before this tool call completed]";

ToolCallIds collect_tool_call_ids(const std::vector<SessionEvent>& events) {
  ToolCallIds ids;
  for (const auto& event : events) {
    if (const auto* call = std::get_if<SessionEvent::ToolInvocation>(&event.value)) {
      ids.invoked.add(call->call_id);
    } else if (const auto* result = std::get_if<SessionEvent::ToolResult>(&event.value)) {
      ids.answered.add(result->call_id);
    }
  }
  return ids;
}

// The stub takes the time and trace of its call, not those of the repair, so it can carry an
// earlier time than the events it is appended after.
SessionEvent stub_result_for(const SessionEvent::ToolInvocation& call) {
  return SessionEvent::ToolResult{call.at,   call.call_id, "unknown", false, std::string(kStubResultContent),
                                  call.trace};
}

// Returns a copy rather than a pointer, because the callers go on to grow the vector that holds
// the event, which may move its elements.
std::optional<ExecutionTrace> trace_copy(const SessionEvent* event) {
  if (event == nullptr || event->trace() == nullptr) return std::nullopt;
  return *event->trace();
}

// Appends to `repair.events` one stub per orphan call (in the order the calls
// appear in the events already there) and the interruption naming them.
void append_orphan_stubs(EventRepair& repair, const std::vector<std::string>& orphan_ids,
                         std::optional<ExecutionTrace> last_trace, time::Timestamp now) {
  const std::unordered_set<std::string> orphans(orphan_ids.begin(), orphan_ids.end());
  // Gathered apart from `repair.events`, since appending to that vector while the loop walks it
  // could invalidate the iteration.
  std::vector<SessionEvent> synthesized;
  std::unordered_set<std::string> stubbed;
  std::vector<std::string> interrupted;
  for (const auto& event : repair.events) {
    const auto* call = std::get_if<SessionEvent::ToolInvocation>(&event.value);
    // The insertion comes last in the test, so only orphan calls are marked as stubbed. Two calls
    // sharing an orphan id yield one stub, made from the first.
    if (call == nullptr || !orphans.contains(call->call_id) || !stubbed.insert(call->call_id).second)
      continue;
    synthesized.push_back(stub_result_for(*call));
    interrupted.push_back(call->call_id);
  }
  // Added even when no stub was made, so callers come here only with at least one orphan id.
  synthesized.push_back(SessionEvent::TurnInterrupted{now, std::move(interrupted), std::move(last_trace)});
  repair.synthesized_count = synthesized.size();
  for (auto& event : synthesized) repair.events.push_back(std::move(event));
}

}  // namespace

struct ConsistencyCheck::Ids {
  consistency_ids::ToolCallIds tools;
  consistency_ids::IdList started;
  consistency_ids::IdList finished;
};

ConsistencyCheck::ConsistencyCheck() : ids_(std::make_unique<Ids>()) {}
// The destructor and moves are defaulted here, after `Ids` is complete, because `std::unique_ptr`
// needs the full type to delete it. A moved-from check holds no `Ids` and must be assigned anew
// before `add` or `report` is called.
ConsistencyCheck::~ConsistencyCheck() = default;
ConsistencyCheck::ConsistencyCheck(ConsistencyCheck&&) noexcept = default;
ConsistencyCheck& ConsistencyCheck::operator=(ConsistencyCheck&&) noexcept = default;

void ConsistencyCheck::add(const SessionEvent& event) {
  if (const auto* call = std::get_if<SessionEvent::ToolInvocation>(&event.value)) {
    ids_->tools.invoked.add(call->call_id);
  } else if (const auto* result = std::get_if<SessionEvent::ToolResult>(&event.value)) {
    ids_->tools.answered.add(result->call_id);
  } else if (const auto* start = std::get_if<SessionEvent::RecursiveCallStarted>(&event.value)) {
    ids_->started.add(start->recursive_call_id);
  } else if (const auto* finish = std::get_if<SessionEvent::RecursiveCallFinished>(&event.value)) {
    ids_->finished.add(finish->recursive_call_id);
  }
}

EventConsistencyReport ConsistencyCheck::report() const {
  return EventConsistencyReport{ids_->tools.invoked.missing_from(ids_->tools.answered),
                                ids_->tools.answered.missing_from(ids_->tools.invoked),
                                ids_->started.missing_from(ids_->finished)};
}

EventConsistencyReport validate_event_consistency(const std::vector<SessionEvent>& events) {
  ConsistencyCheck check;
  for (const auto& event : events) check.add(event);
  return check.report();
}

std::vector<std::string> detect_orphan_tool_invocations(const std::vector<SessionEvent>& events) {
  const ToolCallIds ids = collect_tool_call_ids(events);
  return ids.invoked.missing_from(ids.answered);
}

EventRepair repair_event_consistency(std::vector<SessionEvent> events, time::Timestamp now) {
  const EventConsistencyReport report = validate_event_consistency(events);
  if (report.orphan_invocations.empty() && report.dangling_results.empty())
    return EventRepair{std::move(events)};

  KLOG_EVENT(log::Level::Warn, kRepairLogTarget, "repairing inconsistent session events",
             {"orphan_invocations", report.orphan_invocations.size()},
             {"dangling_results", report.dangling_results.size()});
  const std::unordered_set<std::string> dangling(report.dangling_results.begin(),
                                                 report.dangling_results.end());
  EventRepair repair;
  // An upper bound: the kept events, one stub per distinct orphan id and the interruption.
  repair.events.reserve(events.size() + report.orphan_invocations.size() + 1);
  for (auto& event : events) {
    const auto* result = std::get_if<SessionEvent::ToolResult>(&event.value);
    if (result != nullptr && dangling.contains(result->call_id)) continue;
    // Moving is possible because the report owns copies of its ids and nothing reads `events`
    // afterwards.
    repair.events.push_back(std::move(event));
  }
  // When dangling results were the only gap, nothing is synthesized and the count stays 0. For
  // call a, call b, result b, result c, the result c is dropped, then a stub for a and an
  // interruption follow: five events, two of them synthesized.
  if (!report.orphan_invocations.empty()) {
    auto last_trace = trace_copy(repair.events.empty() ? nullptr : &repair.events.back());
    append_orphan_stubs(repair, report.orphan_invocations, std::move(last_trace), now);
  }
  return repair;
}

EventRepair repair_orphan_events(std::vector<SessionEvent> events, time::Timestamp now) {
  const auto orphan_ids = detect_orphan_tool_invocations(events);
  if (orphan_ids.empty()) return EventRepair{std::move(events)};

  KLOG_EVENT(log::Level::Warn, kRepairLogTarget,
             "detected orphan tool invocations; synthesizing TurnInterrupted + stub results",
             {"orphan_count", orphan_ids.size()});
  EventRepair repair{std::move(events)};
  // `back()` needs a non-empty list, which the orphan found above guarantees.
  auto last_trace = trace_copy(&repair.events.back());
  repair.events.reserve(repair.events.size() + orphan_ids.size() + 1);
  append_orphan_stubs(repair, orphan_ids, std::move(last_trace), now);
  return repair;
}

}  // namespace kelvane::session
