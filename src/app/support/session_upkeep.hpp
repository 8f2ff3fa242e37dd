#pragma once
// What the front ends that run turns (`run`, the interactive program) do to
// a session around their work: before continuing a saved one, say when the
// last process did not close it, append the repair of what that process
// left half-done and compact a long log; at the end, close it and push its
// events to the hosted service, and give up the session's mark.

#include <cstddef>
#include <string>

#include "session/store/session_handle.hpp"
#include "session/store/session_store.hpp"

namespace kelvane::app {

/// A continued session with more events than this is compacted first.
inline constexpr std::size_t kCompactOnLoadEvents = 800;

/// Warns (and logs) when the log does not end cleanly, appends the repair's
/// events when it has gaps (reading a long log whole first,
/// `SessionStore::load_whole`), and returns the number of events the
/// session now has. Throws the append's or the read's error.
std::size_t mend_continued_session(const session::SessionStore& store, session::LoadedSession& loaded);

/// Compacts the session when it has more than `kCompactOnLoadEvents`
/// events; a failure is only logged.
void compact_if_long(const session::SessionHandle& session, std::size_t event_count);
/// The same for a session just loaded (and mended): while its log file is
/// as it was read, the compaction works from the events in hand instead of
/// reading the log again. A long log loaded by `load_to_continue` gets its
/// events into the index through the compaction, or, when that did not
/// happen, by `SessionStore::load_whole`, whose error is thrown.
void compact_if_long(const session::SessionStore& store, session::LoadedSession& loaded,
                     std::size_t event_count);

/// Closes the session with `reason`, then pushes its pending events; the
/// failure of either is only logged ("session close event failed", "final
/// sync flush failed").
void close_and_push(const session::SessionHandle& session, std::string reason);

/// Gives the session's mark (`SessionHandle::hold`) up when it goes out of
/// scope, whichever way the work ended: a task that outlived its stop may
/// still hold a copy of the handle.
class MarkReleasedAtEnd {
 public:
  explicit MarkReleasedAtEnd(const session::SessionHandle& session) : session_(session) {}
  ~MarkReleasedAtEnd() { session_.release(); }
  MarkReleasedAtEnd(const MarkReleasedAtEnd&) = delete;
  MarkReleasedAtEnd& operator=(const MarkReleasedAtEnd&) = delete;

 private:
  const session::SessionHandle& session_;
};

}  // namespace kelvane::app
