#pragma once
// An open session: `session::SessionHandle`, the shared handle through which
// every read and write of one session goes, around its `SessionRecord` (the
// in-memory "session.json" and where the session's files are).
//
// Locks, always taken in this order: the session's sync lock (remote pushes,
// held across their requests), the handle's mutex (every operation, never
// across a push's request), the session's ".write.lock" file (every write
// of the log or of "session.json", against other handles and processes).
// Each change of "session.json" starts from the file on disk, changes only
// the fields the operation is about, and writes the whole file through a
// temporary file and a rename (not flushed); the handle's copy then becomes
// what was written. So what another handle or process recorded meanwhile
// (its appends counted, its acknowledgements) is never undone. Only when
// the file does not read as this session's is the handle's copy the base,
// and when the file is still the one this handle wrote (its identity, size
// and time of change unchanged, every writer replacing the file whole) the
// copy is what the file holds and the file is not read again.
//
// One process at a time works on a session: `hold` takes the session's
// ".session.lock" (session_lock.hpp) for this handle.
//
// Thread-safety: a handle is a reference; copies share one record and may be
// used from any thread. Every operation blocks its thread (file and
// database work, the lock file's waits, the hosted service's answers).
//
// Uses: fs (lock files, atomic writes), session/record, state (search
// index), context (stale handles at close, handles pushed), client (remote
// title and model updates, pushes).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_status.hpp"
#include "fs/lock_file.hpp"
#include "session/record/session_metadata.hpp"
#include "session/store/event_log.hpp"
#include "state/local_state.hpp"

namespace kelvane::client {
class OpenAiClient;
}

namespace kelvane::session {

/// Knobs that tests turn; the defaults are the program's.
struct StoreTuning {
  /// How ".write.lock" is waited for: 50 tries 100 ms apart.
  fs::LockRetry write_lock{};
  /// The longest wait for the hosted service in a session update
  /// (registration, title and model patches); it then counts as failed.
  std::chrono::nanoseconds remote_update_limit = std::chrono::seconds(10);
  /// Compaction rewrites a log of at least this many events...
  std::size_t compaction_threshold = 801;
  /// ...keeping what the chat history keeps with this limit.
  std::size_t compaction_keep_limit = 400;
};

/// The per-session lock that serialises pushes to the hosted service; one
/// per session id and store, shared by all its users.
using SyncLock = std::shared_ptr<std::mutex>;

/// The state behind a handle.
struct SessionRecord {
  SessionMetadata metadata;
  /// The store root joined with the session id; never changes.
  std::filesystem::path dir;
  std::filesystem::path metadata_path;
  std::filesystem::path events_path;
  /// The search index, when the store has one.
  std::optional<state::LocalState> state;
  SyncLock sync_lock;
  /// The client for remote updates and pushes; none until attached.
  std::shared_ptr<const client::OpenAiClient> sync_client;
  /// The stamp of "session.json" as this record last wrote it; nothing
  /// before the first write and after a failed one.
  std::optional<fs::FileStamp> metadata_written;

  // Made once, in the handle's source, rather than in each file that makes
  // or hands on a record.
  SessionRecord();
  SessionRecord(SessionRecord&&) noexcept;
  SessionRecord& operator=(SessionRecord&&) noexcept;
  ~SessionRecord();
};

class SessionHandle {
 public:
  /// Wraps `record`; the handle owns it from now on.
  explicit SessionHandle(SessionRecord record, StoreTuning tuning = {});

  /// Copies of the record's fields.
  std::filesystem::path session_dir() const;
  SessionMetadata snapshot() const;
  SyncLock sync_lock() const;
  /// The store's state database, already open, when the store has one: a
  /// turn reads saved memory through it instead of opening the database
  /// again.
  std::optional<state::LocalState> state() const;

  /// Records the API base URL in force: "updated_at" becomes now,
  /// "session.json" is rewritten and the session re-indexed. Throws
  /// "could not acquire session lock: {lock}" (nothing changed),
  /// "serialize session metadata", "write {session.json}" or the index's
  /// error; the new value stays in memory after a failed write.
  void update_api_base_url(std::string api_base_url) const;

  /// Records another working directory, made absolute against the
  /// process's own first (a relative one would mean another place to every
  /// later process): "cwd" and "updated_at" (now), "session.json" and the
  /// index, then a patch of the remote session's "cwd" when there is one
  /// (queued as `update_model` queues its patch). Throws as
  /// `update_api_base_url`, or the system's error when the process's own
  /// directory cannot be told.
  void update_cwd(const std::filesystem::path& cwd) const;

  /// Records the hosted service's last acknowledged sequence number;
  /// "updated_at" and the index stay as they are. Throws as above.
  void set_remote_sync_seq(std::uint64_t seq) const;

  /// Records the id the hosted service gave the session when it was
  /// registered after its creation; "updated_at" and the index stay as they
  /// are. Throws as above.
  void set_remote_id(std::string remote_id) const;

  /// Attaches, replaces or (with null) removes the client for remote
  /// updates.
  void set_sync_client(std::shared_ptr<const client::OpenAiClient> client) const;

  /// Marks the session as worked on by this process (`SessionLock`) until
  /// `release`, or until the last copy of this handle goes; holding it
  /// already does nothing. Throws as `SessionLock::acquire`: carrying
  /// `SessionInUse`, "session {id} is in use by process {pid}" when another
  /// live process holds the session.
  void hold() const;
  /// Gives the mark of `hold` up (nothing when not held).
  void release() const;

  /// The session's events as now stored (see event_log.hpp).
  std::vector<SessionEvent> load_events() const;

  /// Appends one event: its line, then "updated_at" (the event's time),
  /// "event_count" and the title (set from the first user message when
  /// absent) in "session.json", then the index. A user message of a session
  /// registered with the hosted service and given a client then queues a
  /// patch of the session's title, sent on a task of its own (each patch
  /// within `StoreTuning::remote_update_limit`; answer and failure dropped),
  /// so the append never waits for the service. `stop` ends a wait for
  /// ".write.lock". Throws "create {dir}",
  /// "could not acquire session lock: {lock}", "open {log}",
  /// "serialize session event", "write session event line",
  /// "serialize session metadata", "write {session.json}" or the index's
  /// error; what was written before the failing step stays written. An
  /// append begun in the background that failed throws its failure here
  /// first, and this event is not written.
  /// The event is not copied (a reply can be megabytes).
  void append_event(const SessionEvent& event, std::stop_token stop = {}) const;

  /// Appends a group of events in one locked write (an empty group changes
  /// nothing). As `append_event`, except that the title is sent only when
  /// this group set it.
  void append_events_batch(std::vector<SessionEvent> events, std::stop_token stop = {}) const;

  /// As `append_events_batch`, but only the lines are written before it
  /// returns (a failure to write them is thrown here); the rest ("session.json",
  /// the index, then the write lock's release) is left for later, so that
  /// a tool round trip sends its next request first and stores its results
  /// while the service works on it (`complete_started_append`). Every later
  /// operation of the handle, from any thread, first completes it, so
  /// appends keep the order they were asked in and reads see the session
  /// as it left it. Its failure is thrown by the next append or
  /// `finish_appends` (and logged if the handle goes first).
  void start_append_events_batch(std::vector<SessionEvent> events, std::stop_token stop = {}) const;

  /// Does on this thread what the append `start_append_events_batch` left
  /// to do, if anything; its failure is kept for `finish_appends`. Never
  /// throws.
  void complete_started_append() const noexcept;

  /// Completes the append `start_append_events_batch` began, if any, and
  /// throws its failure.
  void finish_appends() const;

  /// Records another model: "model", "model_display_name" (cleared when
  /// none), "updated_at" now; "session.json" and the index, then a patch of
  /// the remote session when there is one (queued as the title is). No
  /// event is written.
  void update_model(std::string model, std::optional<std::string> display_name) const;

  /// Shortens a long log: with at least `compaction_threshold` events the
  /// log is rewritten with what `prune_events_for_chat` keeps and the
  /// latest turn whole (`compaction_kept_positions`, each kept event once),
  /// "event_count" becomes their number, "remote_sync_seq"
  /// the number of kept events the service had acknowledged, and the
  /// session's index rows are rebuilt. Holds the handle's mutex and
  /// ".write.lock" throughout. Throws "could not acquire session lock: …",
  /// the log's read error, "create {tmp}", "serialize compacted event",
  /// "terminate compacted event line", "rename {tmp} -> {log}",
  /// "serialize session metadata" or "write {session.json}"; until the
  /// rename the log is unchanged.
  void compact_events() const;
  /// As `compact_events`, given the log's events as read from the file
  /// whose stamp is `stamp`: while the file still has that stamp they are
  /// used instead of reading it again.
  void compact_events(const std::vector<SessionEvent>& as_read, const LogFileStamp& stamp) const;
  /// As `compact_events`, given only what it keeps of the log (the events
  /// `kept_events` at positions `kept` of a log of `log_events` events), as
  /// chosen while the file whose stamp is `stamp` was read: while the file
  /// still has that stamp they are written as they are; otherwise the log
  /// is read and compacted as usual. True when the log was compacted and
  /// the session's rows in the index are now those of the kept events;
  /// false when the log was too short or the index refused them.
  bool compact_events(const std::vector<SessionEvent>& kept_events, const std::vector<std::size_t>& kept,
                      std::size_t log_events, const LogFileStamp& stamp) const;

  /// Ends the session: records `reason` as "close_reason", appends a
  /// "session_closed" event, then compacts, deletes stale context handles
  /// and expires week-old suggestions; only the first two steps can fail
  /// it.
  void close(std::string reason) const;

  // --- Pushing to the hosted service (remote_push.cpp) --------------------

  /// Brings the hosted copy of a registered session up to date; does
  /// nothing without a sync client or a remote id. Holds the session's sync
  /// lock throughout (the handle's mutex only briefly, never across a
  /// request). The events past the acknowledged count in "session.json" on
  /// disk (0 when it does not read) go out in requests of 200, each retried
  /// by the client and all its attempts given at most
  /// `StoreTuning::remote_update_limit` (an answer that drips in fails
  /// there); after each the answer's "last_seq" is stored with
  /// `set_remote_sync_seq`. Then the context handles follow
  /// (`sync_context_handles`); their failure is only logged. Throws the
  /// log's read error, the client's error of a batch, or the error of
  /// storing its acknowledgement: batches acknowledged before it stay
  /// recorded and the handles are not pushed. "cancelled" when `stop` ends
  /// the wait for the sync lock.
  void sync_pending_events(std::stop_token stop = {}) const;

  /// Sends the handles of the "contexts" directory of `session_dir` (labels
  /// as loaded, staleness judged against `workspace`) in requests of 64,
  /// unless their generation (the sum of their sizes) is the non-zero one
  /// recorded in ".context-handles-synced" at the last complete push; then
  /// records the new generation there. A missing directory or an empty list
  /// sends and writes nothing. Each request is given at most
  /// `request_limit`. Throws the store's error, the client's error (or
  /// "no answer from the hosted service within {limit} ms") or the system
  /// error of writing the marker (which then keeps its old value).
  static void sync_context_handles(
      const client::OpenAiClient& client, std::string_view remote_id,
      const std::filesystem::path& session_dir, const std::filesystem::path& workspace,
      std::stop_token stop = {}, std::chrono::nanoseconds request_limit = StoreTuning{}.remote_update_limit);

  /// The record and its mutex, shared by all copies (opaque outside).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvane::session
