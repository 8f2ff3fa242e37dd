/*
 * Brings a remote service up to date with the local sessions and state, in repeated passes on a
 * background thread. `run` sleeps until the time `SyncSchedule` gives, then calls `reconcile_all`,
 * which lists the sessions once, registers those without a remote id and hands that listing to the
 * event, context-handle and artifact steps; the global state goes last. Event progress is a number
 * kept per session, while the other steps keep marker files with the generation last sent. Both
 * are written after the pushes they stand for, so a failed push is tried again in a later pass. A
 * stop token ends a pass early.
 */
#include "sync/session_sync.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "client/openai_client.hpp"
#include "context/context_store.hpp"
#include "enums/enum_names.hpp"
#include "error/error.hpp"
#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "session/record/session_event.hpp"
#include "session/store/event_log.hpp"
#include "session/store/sync_support.hpp"
#include "state/artifact_store.hpp"
#include "state/memory_store.hpp"
#include "state/record_fields.hpp"
#include "sync/sync_marker.hpp"
#include "task/thread_priority.hpp"

namespace kelvane::sync {

namespace {

constexpr std::string_view kSyncLogTarget = "kelvane::sync";
// The nice value of the thread that runs the loop.
constexpr int kBackgroundNice = 10;
// The directory of a listed session, or none for an id that could name a
// place outside the sessions directory (a hand-edited "session.json").
std::optional<std::filesystem::path> listed_session_dir(const std::filesystem::path& sessions_dir,
                                                        const session::SessionMetadata& session) {
  if (!ids::is_safe_session_id(session.id)) return std::nullopt;
  return sessions_dir / session.id;
}

// Builds the push records of a session's unsent events, batch after batch,
// on a thread of its own that keeps at most two batches ready: the sender
// then only waits for the network, never for the records. Dropping it stops
// the builder.
class RecordsAhead {
 public:
  using Batch = std::vector<protocol::RemoteSessionEventPush>;

  // Holds only a view of the events, so their owner must outlive this object; the builder reads
  // them from its own thread until the destructor has joined it.
  explicit RecordsAhead(std::span<const session::SessionEvent> unsent)
      : unsent_(unsent), builder_([this](std::stop_token stop) { build(stop); }) {}

  // The stop request also wakes a builder waiting for room in the queue. Without it the join would
  // hang whenever the sender gives up, say after a failed push, while two batches are still ready.
  ~RecordsAhead() {
    builder_.request_stop();
    builder_.join();
  }
  RecordsAhead(const RecordsAhead&) = delete;
  RecordsAhead& operator=(const RecordsAhead&) = delete;

  /// The next batch, in log order; rethrows a failure of the builder.
  /// Throws "cancelled" when `stop` is requested first.
  Batch next(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // Wakes for a batch, a failure or a stop. A batch that is already there is handed out even
    // when a stop was requested.
    changed_.wait(lock, stop, [&] { return !ready_.empty() || failure_; });
    if (ready_.empty() && !failure_) throw Error("cancelled");
    // The failure comes up only once the queue is empty, so batches built before it are still sent
    // and count as progress.
    if (ready_.empty()) std::rethrow_exception(failure_);
    Batch batch = std::move(ready_.front());
    ready_.pop_front();
    // Tells the builder that there is room again; both sides wait on the same condition variable.
    changed_.notify_all();
    return batch;
  }

 private:
  static constexpr std::size_t kAhead = 2;

  // Cuts the events into runs of `kEventsPerBatch`, the last one shorter. Were that 100, then 250
  // events would give batches of 100, 100 and 50; the loop in `reconcile_session` must step in the
  // same way to match them.
  void build(const std::stop_token& stop) {
    try {
      for (std::size_t first = 0; first < unsent_.size() && !stop.stop_requested();
           first += kEventsPerBatch) {
        // Built before the lock is taken, so the sender can fetch a ready batch meanwhile. One
        // finished batch may thus wait here in addition to the two in the queue.
        Batch batch =
            session::push_records(unsent_.subspan(first, std::min(kEventsPerBatch, unsent_.size() - first)));
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [&] { return ready_.size() < kAhead; });
        // The wait also ends on a stop, with the queue possibly still full; the batch in hand is
        // then dropped.
        if (stop.stop_requested()) return;
        ready_.push_back(std::move(batch));
        changed_.notify_all();
      }
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is kept for
      // `next` to rethrow on the sender's thread.
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      changed_.notify_all();
    }
  }

  std::span<const session::SessionEvent> unsent_;
  std::mutex mutex_;
  // The `_any` variant is needed because the plain condition variable has no wait that takes a
  // stop token.
  std::condition_variable_any changed_;
  std::deque<Batch> ready_;     // guarded by `mutex_`
  std::exception_ptr failure_;  // guarded by `mutex_`
  std::jthread builder_;        // last: started once the rest exists
};

// Registers the listed sessions whose registration failed when they were
// created, so that this pass sends their events as any other's; the
// listing then carries their new remote ids. A failure is logged as the
// event step's are, and the next pass tries again.
void register_failed_registrations(const session::SessionStore& store,
                                   const std::shared_ptr<const client::OpenAiClient>& client,
                                   std::vector<session::SessionMetadata>& sessions,
                                   const std::stop_token& stop) {
  // One registration function is made for the whole listing and passed to the store for each
  // session that still lacks a remote id.
  const session::RegisterRemoteSession registration = session::remote_registration(client);
  for (session::SessionMetadata& session : sessions) {
    if (stop.stop_requested()) return;
    if (session.remote_id) continue;
    try {
      // Written into the caller's listing, not only to the store: the later steps look at
      // `remote_id` there and would otherwise pass over this session until the next pass.
      session.remote_id = store.register_again(session, registration, stop);
    } catch (const std::exception& e) {
      // An error after a stop request is most likely the cancelled call itself, so it ends the
      // work without a warning. The other handlers in this pass do the same.
      if (stop.stop_requested()) return;
      KLOG_EVENT(log::Level::Warn, kSyncLogTarget, "session sync reconciliation failed for session",
                 {"session_id", session.id}, {"error", e.what()});
      continue;
    }
    if (session.remote_id) {
      KLOG_EVENT(log::Level::Warn, kSyncLogTarget, "registered remote session after an earlier failure",
                 {"session_id", session.id}, {"remote_id", *session.remote_id});
    }
  }
}

// Moves the records into vectors of at most `per_batch`, keeping their order: 7 records by 3 give
// 3, 3 and 1. No records give no batches, hence no requests. `per_batch` must not be 0, or the
// loop would not advance.
template <class Record>
std::vector<std::vector<Record>> in_batches(std::vector<Record> records, std::size_t per_batch) {
  std::vector<std::vector<Record>> batches;
  for (std::size_t first = 0; first < records.size(); first += per_batch) {
    const std::size_t last = std::min(records.size(), first + per_batch);
    batches.emplace_back(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(first)),
                         std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(last)));
  }
  return batches;
}

// Copies the fields to be sent and leaves the listed records as they are. The order of the listing
// is kept.
std::vector<protocol::RemoteArtifactPush> artifact_pushes(
    const std::vector<state::AgenticArtifactRecord>& listed) {
  std::vector<protocol::RemoteArtifactPush> pushes;
  pushes.reserve(listed.size());
  for (const state::AgenticArtifactRecord& artifact : listed) {
    pushes.push_back({.artifact_id = artifact.id,
                      .artifact_kind = artifact.kind,
                      .title = artifact.title,
                      .payload = artifact.payload});
  }
  return pushes;
}

// The records as one data value: the array of their written forms, read
// back (objects then ordered by key), as each record's own value would be.
template <class Record>
json::Data json_array_of(const std::vector<Record>& records) {
  // The opening bracket makes the length 1, so a longer text means that a record was already
  // written and a comma is due. An empty list gives "[]".
  std::string text = "[";
  for (const Record& record : records) {
    if (text.size() > 1) text += ',';
    json::append_record(text, record);
  }
  text += ']';
  // The text is our own, so its depth is whatever the records nest.
  json::ParseOptions options;
  // The largest `size_t` in effect lifts the parser's depth limit, so deeply nested records are
  // not refused on the way back.
  options.max_depth = static_cast<std::size_t>(-1);
  return json::to_data(json::parse(text, options));
}

}  // namespace

// --- The schedule ---------------------------------------------------------------

task::Clock::time_point SyncSchedule::next_pass(task::Clock::time_point now) {
  using std::chrono::nanoseconds;
  // The latest time the clock can express stands for "no further pass"; `run` turns it into a
  // deadline that does not come. Sums that would overflow end here too.
  constexpr auto kFar = task::Clock::time_point::max();
  // After failures the wait is counted from `now` and grows with their number up to four
  // intervals. At an interval of 30 seconds, the first failure waits 30 seconds, the third 90, and
  // the fourth and later ones 120.
  if (failures_ > 0) {
    const std::uint64_t times = std::min<std::uint32_t>(failures_, 4);
    const auto step = static_cast<std::uint64_t>(std::max<nanoseconds::rep>(interval_.count(), 0));
    // Tests by division, since the product itself could overflow. The check for 0 comes first to
    // avoid dividing by a zero interval; negative intervals were raised to 0 above.
    if (step != 0 && times > static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max()) / step)
      return kFar;
    const nanoseconds wait(static_cast<nanoseconds::rep>(step * times));
    return now > kFar - wait ? kFar : now + wait;
  }
  // Without failures the passes lie on a fixed grid from `start_`, so the time a pass takes does
  // not shift the later ones: at 30 seconds, tick 3 means 90 seconds after the start. Each call
  // here uses up a tick, so ask once per pass.
  const std::uint64_t tick = next_tick_++;
  const auto step = static_cast<std::uint64_t>(std::max<nanoseconds::rep>(interval_.count(), 0));
  if (step != 0 && tick > static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max()) / step)
    return kFar;
  const nanoseconds offset(static_cast<nanoseconds::rep>(step * tick));
  return start_ > kFar - offset ? kFar : start_ + offset;
}

// Stops at the largest value instead of wrapping to 0, which would look like a run without
// failures and end the longer waits.
std::uint32_t SyncSchedule::failed() {
  if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
  return failures_;
}

// --- The synchroniser ---------------------------------------------------------------

SessionSync::SessionSync(std::shared_ptr<const client::OpenAiClient> client,
                         std::filesystem::path sessions_dir, std::optional<state::LocalState> state,
                         std::chrono::nanoseconds interval)
    : client_(std::move(client)),
      sessions_dir_(std::move(sessions_dir)),
      state_(std::move(state)),
      interval_(interval) {}

// Waits first and works afterwards, until `stop` is requested. Sessions and steps that fail inside
// `reconcile_all` are logged there; what reaches the handler here, such as a failing session
// listing, counts as a failed pass and lengthens the wait.
void SessionSync::run(std::stop_token stop) const {
  // Background work: the thread yields the processor to the front end's
  // own threads (a failure leaves the priority as it was).
  task::lower_this_thread_priority(kBackgroundNice);
  SyncSchedule schedule(task::Clock::now(), interval_);
  while (true) {
    const task::Clock::time_point at = schedule.next_pass(task::Clock::now());
    // The far end of the clock is translated to "never" explicitly, so that the sleep has no
    // deadline and only a stop ends it.
    const task::Deadline deadline =
        at == task::Clock::time_point::max() ? task::Deadline::never() : task::Deadline::at(at);
    // True means that the stop came before the deadline, so no new pass is begun.
    if (task::sleep_until(deadline, stop)) return;
    try {
      reconcile_all(stop);
      schedule.passed();
    } catch (const std::exception& e) {
      if (stop.stop_requested()) return;
      const std::uint32_t failures = schedule.failed();
      KLOG_EVENT(log::Level::Warn, kSyncLogTarget, "session sync reconciliation failed", {"error", e.what()},
                 {"consecutive_failures", failures});
    }
  }
}

// Runs one pass over a single listing of the sessions. Registration has to come first, as it fills
// in the remote ids on which the steps after it depend.
void SessionSync::reconcile_all(std::stop_token stop) const {
  const session::SessionStore store(sessions_dir_, state_);
  std::vector<session::SessionMetadata> sessions = store.list_sessions();
  register_failed_registrations(store, client_, sessions, stop);

  for (const session::SessionMetadata& session : sessions) {
    if (stop.stop_requested()) return;
    // Decides from the listing alone, without loading the log: with 120 events and a sequence of
    // 80 there is something to send, with 120 and 120 there is not.
    if (!session.remote_id || session.remote_sync_seq >= session.event_count) continue;
    // Caught per session, so that one unreadable log or refused push does not hold back the
    // sessions after it.
    try {
      reconcile_session(store, session, stop);
    } catch (const std::exception& e) {
      if (stop.stop_requested()) return;
      KLOG_EVENT(log::Level::Warn, kSyncLogTarget, "session sync reconciliation failed for session",
                 {"session_id", session.id}, {"error", e.what()});
    }
  }

  // Each later step runs also after a failure of the one before.
  const auto step = [&](std::string_view failed_message, auto&& run_step) {
    if (stop.stop_requested()) return;
    try {
      run_step();
    } catch (const std::exception& e) {
      if (stop.stop_requested()) return;
      log::write(log::Level::Warn, kSyncLogTarget, failed_message, {{"error", e.what()}});
    }
  };
  step("context handle sync reconciliation failed", [&] { reconcile_context_handles(sessions, stop); });
  step("artifact sync reconciliation failed", [&] { reconcile_artifacts(sessions, stop); });
  step("global state sync reconciliation failed", [&] { reconcile_global_state(stop); });
}

// Sends the events after the acknowledged count in batches and records the progress after each. It
// throws on failure or stop, and the caller moves on to the next session.
void SessionSync::reconcile_session(const session::SessionStore& store,
                                    const session::SessionMetadata& session, std::stop_token stop) const {
  // Must be declared before `held`, so that the lock is given up before the object it belongs to
  // goes away. It is held to the end of the method, thus during the network calls too.
  const session::SyncLock lock_of_session = store.sync_lock_for(session.id);
  const std::unique_lock held = session::lock_session_for_sync(*lock_of_session, stop);

  const session::LoadedSession loaded = store.load(session.id);
  const std::uint64_t acknowledged = session.remote_sync_seq;
  // The log is read afresh under the lock and may be no longer than the acknowledged count. The
  // check also protects the `subspan` below, whose offset must not exceed the size.
  if (!session.remote_id || loaded.events.size() <= acknowledged) return;

  // The acknowledged count doubles as the index of the first unsent event: with 80 acknowledged
  // out of 120, the events at index 80 to 119 remain.
  const std::span<const session::SessionEvent> unsent =
      std::span(loaded.events).subspan(static_cast<std::size_t>(acknowledged));
  std::uint64_t last_seq = acknowledged;
  // Declared after `loaded`, so on any exit, a throw included, the builder is joined before the
  // events it reads are destroyed.
  RecordsAhead records(unsent);
  for (std::size_t first = 0; first < unsent.size(); first += kEventsPerBatch) {
    const std::size_t count = std::min(kEventsPerBatch, unsent.size() - first);
    protocol::RemoteSessionPushEventsRequest request;
    request.events = records.next(stop);
    const protocol::RemoteSessionPushEventsResponse answer =
        client_->push_remote_session_events(*session.remote_id, request, stop);
    // The service's count is taken as it is, but never past the events this
    // log has sent: a count swollen by another process's pushes of the same
    // events would otherwise skip local events for good.
    const std::uint64_t sent = acknowledged + first + count;
    // With 10 events acknowledged before and batches of 100, `sent` is 210 after the second batch.
    // An answer of 500 is then stored as 210, an answer of 205 as 205.
    last_seq = std::min(answer.last_seq, sent);
    // Saved after each batch, not once at the end: if the third push fails, the next pass need not
    // start again from the first.
    loaded.handle.set_remote_sync_seq(last_seq);
  }
  KLOG_EVENT(log::Level::Debug, kSyncLogTarget, "reconciled session events", {"session_id", session.id},
             {"pushed", static_cast<std::uint64_t>(unsent.size())}, {"last_seq", last_seq});
}

// For each registered session, compares the generation of its context directory with the marker
// and sends all handles if they differ. A failed push leaves this method at once, so the sessions
// after it wait for the next pass.
void SessionSync::reconcile_context_handles(const std::vector<session::SessionMetadata>& sessions,
                                            std::stop_token stop) const {
  for (const session::SessionMetadata& session : sessions) {
    if (!session.remote_id) continue;
    const std::optional<std::filesystem::path> dir = listed_session_dir(sessions_dir_, session);
    if (!dir) continue;
    const context::ContextStore store = context::ContextStore::for_session(*dir, session.cwd);
    std::error_code ec;
    // The overload with an error code reports a problem through `ec` instead of throwing, so a
    // directory that cannot be examined skips only this session.
    const std::filesystem::file_status contexts = std::filesystem::status(store.dir(), ec);
    if (ec || contexts.type() == std::filesystem::file_type::not_found) continue;

    const std::filesystem::path marker = *dir / kContextHandlesMarker;
    // Taken before the handles are read. If the generation changes during the upload, the marker
    // gets the older number and the next pass sends the handles again; measured afterwards, the
    // change could be missed.
    const std::uint64_t generation = compute_context_handles_generation(store.dir());
    if (read_sync_marker(marker) == generation) continue;

    const std::vector<context::ContextHandleMetadata> listed = store.list_handles();
    if (listed.empty()) {
      // There is nothing to send, but with the marker written the next pass stops at the
      // comparison above instead of listing the handles again.
      write_sync_marker(marker, generation);
      continue;
    }
    std::vector<protocol::RemoteContextHandlePush> pushes;
    pushes.reserve(listed.size());
    for (const context::ContextHandleMetadata& metadata : listed) {
      // The listing holds only metadata, so each handle is loaded in full for its push.
      pushes.push_back(session::context_handle_push(store.load_handle(metadata.id)));
    }
    // Counted now because the vector is moved away by the next statement, while the log line still
    // needs the number.
    const auto pushed = static_cast<std::uint64_t>(pushes.size());
    for (auto& batch : in_batches(std::move(pushes), kRecordsPerBatch)) {
      protocol::RemoteContextHandlePushRequest request;
      request.handles = std::move(batch);
      client_->push_remote_context_handles(*session.remote_id, request, stop);
    }
    // Reached only when each batch went through. After a failure in between, the old marker stays
    // and the next pass sends the whole list again.
    write_sync_marker(marker, generation);
    KLOG_EVENT(log::Level::Debug, kSyncLogTarget, "synced context handles", {"session_id", session.id},
               {"pushed", pushed});
  }
}

// Sends the same list of artifacts to each registered session whose marker differs from the list's
// generation. Without a local state, or with no artifacts, it leaves the markers untouched.
void SessionSync::reconcile_artifacts(const std::vector<session::SessionMetadata>& sessions,
                                      std::stop_token stop) const {
  if (!state_) return;
  const std::vector<state::AgenticArtifactRecord> listed =
      state_->artifacts().list_agentic_artifacts(std::nullopt, kArtifactsListed);
  if (listed.empty()) return;
  // The same number for every session of the pass: measured once.
  const std::uint64_t generation = compute_artifacts_generation(listed);
  // Filled by the first session that needs it and then reused, so a pass in which all markers
  // match copies no payloads.
  std::optional<std::vector<protocol::RemoteArtifactPush>> pushes;

  for (const session::SessionMetadata& session : sessions) {
    if (!session.remote_id) continue;
    const std::optional<std::filesystem::path> dir = listed_session_dir(sessions_dir_, session);
    if (!dir) continue;
    const std::filesystem::path marker = *dir / kArtifactsMarker;
    if (read_sync_marker(marker) == generation) continue;

    if (!pushes) pushes = artifact_pushes(listed);
    // Passed as a copy on purpose: `in_batches` moves the records out of its argument, and the
    // next session needs the full list again.
    for (auto& batch : in_batches(*pushes, kRecordsPerBatch)) {
      protocol::RemoteArtifactPushRequest request;
      request.artifacts = std::move(batch);
      client_->push_remote_artifacts(*session.remote_id, request, stop);
    }
    write_sync_marker(marker, generation);
    KLOG_EVENT(log::Level::Debug, kSyncLogTarget, "synced artifacts", {"session_id", session.id},
               {"pushed", static_cast<std::uint64_t>(pushes->size())});
  }
}

// Sends the memory entries and artifacts as whole lists that belong to no single session, so one
// marker in the sessions directory serves for all.
void SessionSync::reconcile_global_state(std::stop_token stop) const {
  if (!state_) return;
  const std::vector<state::MemoryEntry> memory = state_->memory().list_memory(std::nullopt);
  const std::vector<state::AgenticArtifactRecord> artifacts =
      state_->artifacts().list_agentic_artifacts(std::nullopt, kArtifactsListed);

  const std::uint64_t generation = memory.size() + artifacts.size();
  const std::filesystem::path marker = sessions_dir_ / kGlobalStateMarker;
  // A generation of 0 says nothing about what the service holds, so it
  // never counts as sent.
  if (generation != 0 && read_sync_marker(marker) == generation) return;

  std::vector<protocol::RemoteGlobalStateEntry> entries;
  // Each list becomes one entry under a fixed key, so there are at most two entries. An empty list
  // is left out and not sent as an empty array.
  if (!memory.empty()) entries.push_back({.key = "memory", .payload = json_array_of(memory)});
  if (!artifacts.empty()) entries.push_back({.key = "artifacts", .payload = json_array_of(artifacts)});
  const auto pushed = static_cast<std::uint64_t>(entries.size());
  for (auto& batch : in_batches(std::move(entries), kRecordsPerBatch)) {
    protocol::RemoteGlobalStatePushRequest request;
    request.entries = std::move(batch);
    client_->push_remote_global_state(request, stop);
  }
  KLOG_EVENT(log::Level::Debug, kSyncLogTarget, "synced global state", {"pushed", pushed});
  // Also written for a generation of 0, when nothing was sent. Had 7 stayed in the marker after
  // all records were gone, 7 new ones would later match it and not be sent.
  write_sync_marker(marker, generation);
}

// The task owns its own `SessionSync`, so the caller need not keep one alive. The token given to
// `run` is the task's own.
task::JoinHandle<void> spawn_session_sync(SessionSync sync) {
  return task::spawn([sync = std::move(sync)](std::stop_token stop) { sync.run(std::move(stop)); });
}

// Opens the local state inside the task, so the caller does not wait for the database. An empty
// `open_state` or one that throws leaves `state` unset, and the sessions are still synchronised.
task::JoinHandle<void> spawn_session_sync(std::shared_ptr<const client::OpenAiClient> client,
                                          std::filesystem::path sessions_dir, OpenState open_state,
                                          std::chrono::nanoseconds interval) {
  // `mutable` lets the body move the captured values on into `SessionSync`. They are spent
  // afterwards, so the function is good for one run only.
  return task::spawn([client = std::move(client), sessions_dir = std::move(sessions_dir),
                      open_state = std::move(open_state), interval](std::stop_token stop) mutable {
    std::optional<state::LocalState> state;
    try {
      if (open_state) state.emplace(open_state());
    } catch (const std::exception&) {
      log::best_effort_failed("kelvane::sync", "open local state for sync");
      // The artifact and global-state steps then do nothing.
    }
    const SessionSync sync(std::move(client), std::move(sessions_dir), std::move(state), interval);
    sync.run(std::move(stop));
  });
}

}  // namespace kelvane::sync
