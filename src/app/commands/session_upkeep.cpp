/*
 * Looks after session logs when a session is continued and when it ends. On loading,
 * mend_continued_session completes an inconsistent log and returns the event count, which
 * compact_if_long compares with its threshold. The log stamp links the two: it is dropped once the
 * loaded events may differ from the file, and compaction then works from the handle alone.
 * Failures of compaction, closing and syncing are logged at debug level and go no further, while
 * errors during the repair reach the caller.
 */
#include "app/commands/session_upkeep.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include "log/log.hpp"
#include "session/store/consistency.hpp"

namespace kelvane::app {
namespace {

constexpr std::string_view kUpkeepLogTarget = "kelvane::app";

}  // namespace

std::size_t mend_continued_session(session::LoadedSession& loaded) {
  std::vector<session::SessionEvent>& events = loaded.events;
  const session::EventConsistencyReport report = session::validate_event_consistency(events);
  const bool closed = std::any_of(events.begin(), events.end(), [](const session::SessionEvent& event) {
    return std::holds_alternative<session::SessionEvent::SessionClosed>(event.value);
  });
  // An empty log draws no warning, as a session without events has nothing left unfinished.
  if (!events.empty() && !closed) {
    KLOG_EVENT(log::Level::Warn, kUpkeepLogTarget,
               "session did not close cleanly; previous process may have crashed");
  }
  if (report.consistent()) return events.size();

  KLOG_EVENT(log::Level::Warn, kUpkeepLogTarget, "repairing inconsistent session events",
             {"orphan_invocations", report.orphan_invocations.size()},
             {"dangling_results", report.dangling_results.size()},
             {"unmatched_recursive", report.unmatched_recursive.size()});
  // Taken before the events are moved away. With 10 events and 2 synthesized ones the result is
  // 12.
  const std::size_t before = events.size();
  // The events in hand stop being the file's content.
  loaded.log_stamp.reset();
  session::EventRepair repair = session::repair_event_consistency(std::move(events));
  // Only the synthesized events are appended; the earlier ones are already in the log.
  for (const session::SessionEvent& event : repair.synthesized()) loaded.handle.append_event(event);
  events = std::move(repair.events);
  return before + repair.synthesized_count;
}

void compact_if_long(const session::SessionHandle& session, std::size_t event_count) {
  if (event_count <= kCompactOnLoadEvents) return;
  try {
    session.compact_events();
  } catch (const std::exception&) {
    KLOG_EVENT(log::Level::Debug, kUpkeepLogTarget, "on-load compaction failed",
               {"error", current_exception_as_error().full_text()});
  }
}

void compact_if_long(const session::LoadedSession& loaded, std::size_t event_count) {
  if (!loaded.log_stamp) {
    compact_if_long(loaded.handle, event_count);
    return;
  }
  // The threshold itself is still allowed; compaction starts one event above it.
  if (event_count <= kCompactOnLoadEvents) return;
  try {
    // Reuses the events already loaded, with the stamp that ties them to the file's content.
    loaded.handle.compact_events(loaded.events, *loaded.log_stamp);
  } catch (const std::exception&) {
    KLOG_EVENT(log::Level::Debug, kUpkeepLogTarget, "on-load compaction failed",
               {"error", current_exception_as_error().full_text()});
  }
}

void close_and_push(const session::SessionHandle& session, std::string reason) {
  try {
    session.close(std::move(reason));
  } catch (const std::exception&) {
    KLOG_EVENT(log::Level::Debug, kUpkeepLogTarget, "session close event failed",
               {"error", current_exception_as_error().full_text()});
  }
  // A separate try block, so that events still waiting are pushed even when the close event could
  // not be written.
  try {
    session.sync_pending_events();
  } catch (const std::exception&) {
    KLOG_EVENT(log::Level::Debug, kUpkeepLogTarget, "final sync flush failed",
               {"error", current_exception_as_error().full_text()});
  }
}

}  // namespace kelvane::app
