/*
 * Prepares a saved session for more work and ends it afterwards. `mend_continued_session` comes
 * first: it repairs gaps in the log and returns the event count that `compact_if_long` then takes.
 * The two are tied together by `log_stamp`, which stands for the file still being as it was read;
 * a repair clears it, and compaction then no longer relies on the events in hand. Compaction and
 * closing log their failures, while errors of repairing or of reading the whole log reach the
 * caller.
 */
#include "app/support/session_upkeep.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include "log/log.hpp"
#include "session/record/session_event.hpp"
#include "session/store/consistency.hpp"

namespace kelvane::app {
namespace {

constexpr std::string_view kUpkeepLogTarget = "kelvane::app";

}  // namespace

std::size_t mend_continued_session(const session::SessionStore& store, session::LoadedSession& loaded) {
  std::vector<session::SessionEvent>& events = loaded.events;
  session::EventConsistencyReport report;
  bool closed = false;
  std::size_t before = events.size();
  // For a long log `events` may hold only part of the file, so the gaps, the closed flag and the
  // count come from what the load noted about all of it.
  if (loaded.long_log) {
    report = loaded.long_log->gaps;
    closed = loaded.long_log->closed;
    before = loaded.long_log->event_count;
  } else {
    report = session::validate_event_consistency(events);
    closed = std::any_of(events.begin(), events.end(), [](const session::SessionEvent& event) {
      return std::holds_alternative<session::SessionEvent::SessionClosed>(event.value);
    });
  }
  // An empty log has nothing to close, so it gives no warning.
  if (before > 0 && !closed) {
    KLOG_EVENT(log::Level::Warn, kUpkeepLogTarget,
               "session did not close cleanly; previous process may have crashed");
  }
  // Leaves the stamp and the long-log data untouched, so that compaction can still use the events
  // in hand.
  if (report.consistent()) return before;

  KLOG_EVENT(log::Level::Warn, kUpkeepLogTarget, "repairing inconsistent session events",
             {"orphan_invocations", report.orphan_invocations.size()},
             {"dangling_results", report.dangling_results.size()},
             {"unmatched_recursive", report.unmatched_recursive.size()});
  // The repair works on every event of the log.
  store.load_whole(loaded);
  // Counted again now that the whole log is in hand; the repair's additions are added to this
  // number at the end.
  before = events.size();
  // The events in hand stop being the file's content.
  loaded.log_stamp.reset();
  session::EventRepair repair = session::repair_event_consistency(std::move(events));
  // Only the synthesized events are appended, as the others are in the file already. This runs
  // while `repair` is complete, before the next line moves its events out.
  for (const session::SessionEvent& event : repair.synthesized()) loaded.handle.append_event(event);
  events = std::move(repair.events);
  // With 120 events read and 2 synthesized, the result is 122.
  return before + repair.synthesized_count;
}

void compact_if_long(const session::SessionHandle& session, std::size_t event_count) {
  // The limit itself is still allowed: 800 events are left alone, 801 are compacted.
  if (event_count <= kCompactOnLoadEvents) return;
  try {
    session.compact_events();
  } catch (const std::exception&) {
    KLOG_EVENT(log::Level::Debug, kUpkeepLogTarget, "on-load compaction failed",
               {"error", current_exception_as_error().full_text()});
  }
}

void compact_if_long(const session::SessionStore& store, session::LoadedSession& loaded,
                     std::size_t event_count) {
  // A long log of which only the kept events are in hand is compacted from
  // them while the file is as it was read; else it is read whole first.
  if (loaded.long_log && !loaded.log_stamp) store.load_whole(loaded);
  // Tested again because the whole read above may have changed `loaded`. The event count is not
  // consulted in this branch, since the compaction also serves the index.
  if (loaded.long_log) {
    // Stays false when the compaction throws as well as when it reports false, so both cases reach
    // the whole read below.
    bool indexed = false;
    try {
      indexed = loaded.handle.compact_events(loaded.events, loaded.long_log->kept,
                                             loaded.long_log->event_count, *loaded.log_stamp);
    } catch (const std::exception&) {
      KLOG_EVENT(log::Level::Debug, kUpkeepLogTarget, "on-load compaction failed",
                 {"error", current_exception_as_error().full_text()});
    }
    // The session's events reach the index through the compaction; without
    // it, as a load indexes them.
    if (!indexed) store.load_whole(loaded);
    return;
  }
  // Without a stamp, as after a repair, the events in hand may not match the file, so the handle
  // compacts without being given them.
  if (!loaded.log_stamp) {
    compact_if_long(loaded.handle, event_count);
    return;
  }
  if (event_count <= kCompactOnLoadEvents) return;
  try {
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
  // A separate try block, so that a failed close does not keep pending events from being pushed.
  // Closing comes first so that what it records can go out with this push.
  try {
    session.sync_pending_events();
  } catch (const std::exception&) {
    KLOG_EVENT(log::Level::Debug, kUpkeepLogTarget, "final sync flush failed",
               {"error", current_exception_as_error().full_text()});
  }
}

}  // namespace kelvane::app
