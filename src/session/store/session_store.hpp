#pragma once
// `session::SessionStore`: the sessions directory, one sub-directory per
// session named by its id, holding "session.json" (the metadata), the event
// log "events.jsonl", the "contexts" directory, ".write.lock" while a
// writer works, ".session.lock" while a process works on the session
// (session_lock.hpp), and ".remote-registration-pending" while a session
// whose registration with the hosted service failed waits for another try. The store creates, lists and loads
// sessions; an open session is then reached through its `SessionHandle` (session_handle.hpp). Bound to the
// state database, it keeps the search index up to date.
//
// Ids from outside (the command line, the daemon, a session.json read back)
// pass `ids::validate_session_id` before they touch a path, so no id can
// name a place outside the sessions directory.
//
// A store is a small value: copies share its table of sync locks; any
// number of threads may use one store or its copies at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "protocol/remote_session.hpp"
#include "session/record/session_metadata.hpp"
#include "session/store/consistency.hpp"
#include "session/store/event_log.hpp"
#include "session/store/path_remap.hpp"
#include "session/store/session_handle.hpp"
#include "state/local_state.hpp"

namespace kelvane::session {

/// Registers a new session with the hosted service and returns the remote
/// session record (only its id is kept). Stopping the token abandons the
/// request.
using RegisterRemoteSession =
    std::function<protocol::RemoteSessionView(const protocol::RemoteSessionCreateRequest&, std::stop_token)>;

/// The registration through the hosted API's client `client`
/// (`client::OpenAiClient::create_remote_session`), for
/// `NewSession::register_remote`.
RegisterRemoteSession remote_registration(std::shared_ptr<const client::OpenAiClient> client);

/// Carried by the error of `SessionStore::load_to_continue` for a session
/// that is not on this machine (no "session.json" in its directory).
struct SessionNotFound : ErrorMarker {};

/// What a new session starts with.
struct NewSession {
  std::filesystem::path cwd{};
  std::string model{};
  /// The base URL the session talks to; recorded only.
  std::string api_base_url{};
  std::optional<std::string> model_display_name{};
  /// Registers the session with the hosted service; empty keeps it local.
  /// A failed registration is logged and the session stays local until
  /// `SessionStore::register_again` succeeds (it is marked for that).
  RegisterRemoteSession register_remote{};
};

/// What `SessionStore::load_to_continue` knows of a log that compaction
/// shortens, of which it holds only the events compaction keeps.
struct LongLog {
  /// The number of events of the log.
  std::size_t event_count = 0;
  /// The positions in the log of the events held, ascending.
  std::vector<std::size_t> kept;
  /// Whether a "session_closed" event is among all of them.
  bool closed = false;
  /// The gaps of the whole log.
  EventConsistencyReport gaps;
};

/// A session opened by `SessionStore::load` (or `load_to_continue`).
struct LoadedSession {
  LoadedSession(SessionMetadata metadata, SessionHandle handle, std::vector<SessionEvent> events,
                std::optional<LogFileStamp> log_stamp, std::optional<LongLog> long_log);
  // Made once, in the store's source, so that a file that only holds a
  // loaded session need not know what an event is.
  LoadedSession(const LoadedSession&);
  LoadedSession(LoadedSession&&) noexcept;
  LoadedSession& operator=(const LoadedSession&);
  LoadedSession& operator=(LoadedSession&&) noexcept;
  ~LoadedSession();

  /// As read, with a missing title filled from the first user message (in
  /// memory only).
  SessionMetadata metadata;
  SessionHandle handle;
  /// The log's events in file order; with `long_log`, only those
  /// compaction keeps.
  std::vector<SessionEvent> events;
  /// The stamp of the log file `events` were read from, while they are
  /// exactly its content (or what compaction keeps of it); whoever changes
  /// `events` clears it.
  std::optional<LogFileStamp> log_stamp;
  /// Set for a long log read by `load_to_continue`: `events` holds only
  /// what compaction keeps, and the index holds the session's row but none
  /// of these events yet (the compaction stores them, or `load_whole`).
  std::optional<LongLog> long_log;
};

/// A listed session with the directory its metadata was read from; the
/// directory's name need not be the id (a copy kept under another name).
struct ListedSession {
  std::filesystem::path dir;
  SessionMetadata metadata;
};

class SessionStore {
 public:
  /// A store of the sessions under `root`, indexing into `state` when given.
  /// Touches no file.
  explicit SessionStore(std::filesystem::path root, std::optional<state::LocalState> state = std::nullopt,
                        StoreTuning tuning = {});
  // Made once, in the source file, rather than in each file that holds a
  // store.
  SessionStore(const SessionStore&);
  SessionStore(SessionStore&&) noexcept;
  SessionStore& operator=(const SessionStore&);
  SessionStore& operator=(SessionStore&&) noexcept;
  ~SessionStore();

  const std::filesystem::path& root() const { return root_; }
  const std::optional<state::LocalState>& state() const { return state_; }

  /// The sync lock of `session_id`, made on first request; every copy of
  /// this store returns the same lock for the same id.
  SyncLock sync_lock_for(std::string_view session_id) const;

  /// The directory of session `id`. Throws "invalid session id `{id}`" for
  /// an id that is not a plain directory name.
  std::filesystem::path session_dir(std::string_view id) const;

  /// Makes a new session: its directory with "contexts", "session.json" and
  /// an empty "events.jsonl", then the registration with the hosted service
  /// when asked (at most `StoreTuning::remote_update_limit`, or until
  /// `stop`), then its index row. Throws "create {path}", "serialize session
  /// metadata", "write {session.json}" or the index's error; a failure after
  /// "contexts" exists removes the session directory again.
  SessionHandle create_session(const NewSession& session, std::stop_token stop = {}) const;

  /// Registers listed session `listed` with the hosted service when its
  /// registration at creation failed (it bears the mark of that failure and
  /// no remote id): `register_remote` is given at most
  /// `StoreTuning::remote_update_limit`; then "session.json" gets the
  /// remote id (written as `SessionHandle::set_remote_id` writes it) and the
  /// mark goes. Returns the remote id, or nothing for a session without the
  /// mark. Throws "invalid session id `{id}`", the registration's error
  /// (the mark stays, for the next try) or the metadata write's.
  std::optional<std::string> register_again(const SessionMetadata& listed,
                                            const RegisterRemoteSession& register_remote,
                                            std::stop_token stop = {}) const;

  /// The metadata of every readable session, most recently updated first
  /// (ties in directory order); entries that are not directories or have no
  /// readable "session.json" are passed over. Refreshes each listed
  /// session's index row (failures ignored). A missing root lists nothing;
  /// throws "read {root}" when it cannot be read.
  std::vector<SessionMetadata> list_sessions() const;
  /// As `list_sessions`, with the directory of each.
  std::vector<ListedSession> list_session_dirs() const;

  /// Hands every session under the root, with its log (none when it cannot
  /// be read), to the index; does nothing without an index. A session the
  /// index refuses is passed over. Throws only when the root or one of its
  /// entries cannot be read ("read {root}" or the system error).
  void reindex_all_sessions() const;

  /// Opens session `id`: reads "session.json" and the log, warns ("session
  /// event count mismatch; events may have been lost or corrupted") when the
  /// count differs, fills a missing title in memory, and re-indexes the
  /// session. Throws "invalid session id `{id}`", "read {path}",
  /// "parse {path}", the log's read error or the index's error.
  LoadedSession load(std::string_view id) const;

  /// As `load`, for a session about to be continued, whose log is compacted
  /// when it has `StoreTuning::compaction_threshold` events or more: such a
  /// log is read one event at a time, keeping only the events compaction
  /// keeps (`LoadedSession::long_log`), and only the session's row is
  /// indexed, since the compaction indexes what it keeps. A shorter log is
  /// loaded as `load` loads it. Throws as `load`, except that a session
  /// without "session.json" is "session '{id}' not found on this machine",
  /// carrying `SessionNotFound`.
  LoadedSession load_to_continue(std::string_view id) const;

  /// Makes `loaded` what `load` would have made of the session's log as it
  /// is now: every event read and indexed, `long_log` cleared. Does
  /// nothing without `long_log`. Throws the log's read error or the index's
  /// error.
  void load_whole(LoadedSession& loaded) const;

  /// Opens session `remote_id` of the hosted service as a local session
  /// (remote_resume.cpp). An id that is not a plain directory name is
  /// refused before any request. When the directory already holds a
  /// "session.json", this is `load(remote_id)` and nothing is asked for.
  /// Otherwise the session's record and all its events (pages of 256) are
  /// pulled before anything is written; then the session directory gets
  /// "session.json" (cwd: `cwd` when given, else the service's), the events
  /// (session_closed left out, "event_count" their number) and the context
  /// handles, paths under an old root of `path_map` moved to its new root.
  /// Artifacts and global state go into the state database; the handles,
  /// artifacts and global state are best effort (a failed request is
  /// logged). The handle has no sync client. Throws "invalid session id
  /// `{id}`", "fetch remote session metadata" or "pull remote session
  /// events" (also when a page does not advance past the last one) over
  /// the client's error, having written nothing; then "create {path}",
  /// "serialize session metadata", "write {path}", "serialize session
  /// event", "terminate session event line", "serialize context handle",
  /// the log's read error or the index's error, leaving what was written.
  LoadedSession resume_remote_session(const client::OpenAiClient& client, std::string_view remote_id,
                                      const std::optional<std::filesystem::path>& cwd,
                                      std::span<const PathMapping> path_map, std::stop_token stop = {}) const;

 private:
  struct SyncLocks;

  SessionRecord new_record(SessionMetadata metadata, const std::filesystem::path& dir) const;

  std::filesystem::path root_;
  std::optional<state::LocalState> state_;
  StoreTuning tuning_;
  std::shared_ptr<SyncLocks> sync_locks_;
};

}  // namespace kelvane::session
