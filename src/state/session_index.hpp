#pragma once
// `state::SessionIndex`: the full-text session search index in the state
// database (the tables sessions and session_events, their full-text table,
// and the per-session digest of the indexed log by which the session event
// index recognises events already stored). A light value over a copy of the
// database handle (`LocalState::session_index()`); usable from any thread,
// as the handle is. Its writers take the handle's pooled connections, and
// none holds the database's write lock for much longer than 50 ms at a time.
// Errors as the handle's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "state/local_state.hpp"
#include "state/records.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {
struct SessionEvent;
struct SessionMetadata;
}  // namespace kelvane::session

namespace kelvane::state {

/// The full-text match expression of a search `query`: each word quoted
/// (inner quotes doubled) with the prefix mark, words joined by a blank.
std::string fts_match_expression(std::string_view query);

/// The size and modification time (nanoseconds) of a session's log file,
/// recorded with the digest of the log the index holds: a log file found
/// with the same stamp is taken to hold what was indexed.
struct IndexedLogStamp {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const IndexedLogStamp&) const = default;
};

/// What a session index entry needs to know of its session (the fields of
/// the session metadata the index reads).
struct SessionIndexInfo {
  std::string id;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};
  std::filesystem::path cwd;
  std::string model;
  std::optional<std::string> title;
  std::uint64_t event_count = 0;
};

/// One session event as the index stores it.
struct IndexedEvent {
  time::Timestamp at{};
  /// The index kind label ("user", "assistant", "tool_result", ...).
  std::string kind;
  /// The searched text; an event whose text is blank is not stored.
  std::string content;
  /// The event's compact JSON line.
  std::string raw_json;
};

/// The index kind label and searched text of `event`, or nothing for the
/// kinds that are not indexed. The text may be blank (then nothing is
/// stored).
std::optional<std::pair<std::string, std::string>> indexed_event_text(const session::SessionEvent& event);

/// The fields of `metadata` the index reads.
SessionIndexInfo session_index_info(const session::SessionMetadata& metadata);

class SessionIndex {
 public:
  explicit SessionIndex(LocalState state) : state_(std::move(state)) {}

  /// Upserts the session's row of the sessions table.
  void index_session_metadata(const session::SessionMetadata& metadata) const;
  /// Upserts the rows of several sessions that differ from what they would
  /// get, in short transactions; on an error the rows of the transaction
  /// that failed are not stored.
  void index_sessions_metadata(const std::vector<session::SessionMetadata>& sessions) const;
  /// Stores `event` when its kind is indexed and its text is not blank;
  /// opens nothing otherwise.
  void index_session_event(const session::SessionMetadata& metadata,
                           const session::SessionEvent& event) const;
  /// The metadata, then each event in order, in short transactions (a long
  /// log keeps no other writer waiting): the first error stops it, and what
  /// the transactions before it stored stays. `events` is the session's
  /// whole log: the index keeps a digest of the indexed log per session, by
  /// which the events already indexed are recognised without a look-up
  /// each; it is recorded last, so an index that stopped part-way vouches
  /// for nothing new.
  /// `stamp`, when given, is that of the log file `events` were read from
  /// (and which did not change while it was read).
  void index_session(const session::SessionMetadata& metadata,
                     const std::vector<session::SessionEvent>& events,
                     const std::optional<IndexedLogStamp>& stamp = std::nullopt) const;
  /// As `index_session`, for `events` just appended to the end of the
  /// session's log while the caller held the log's write lock (so that no
  /// other event came in between); the digest of the indexed log is carried
  /// on over them.
  /// `before` and `after` are the stamps of the log file just before and
  /// just after the events were written: a stamp recorded as `before` goes
  /// on as `after`; any other is dropped.
  void index_appended_events(const session::SessionMetadata& metadata,
                             std::span<const session::SessionEvent> events,
                             const std::optional<IndexedLogStamp>& before = std::nullopt,
                             const std::optional<IndexedLogStamp>& after = std::nullopt) const;
  void index_appended_events(const session::SessionMetadata& metadata,
                             const std::vector<session::SessionEvent>& events,
                             const std::optional<IndexedLogStamp>& before = std::nullopt,
                             const std::optional<IndexedLogStamp>& after = std::nullopt) const;

  /// After a compaction has rewritten the session's log as `kept` (the
  /// whole new log, in order): the event rows of events no longer in the
  /// log go and their full-text rows are listed as stale (no search counts
  /// them; `purge_stale_rows` deletes them later), kept events the index lacks are
  /// stored, and the digest of the kept log is recorded last, in short
  /// transactions as for a whole session. Rows of kept events stay as they
  /// are, so that a compaction that drops little costs little.
  /// `stamp`, when given, is that of the rewritten log file.
  void index_compacted_session(const session::SessionMetadata& metadata,
                               const std::vector<session::SessionEvent>& kept,
                               const std::optional<IndexedLogStamp>& stamp = std::nullopt) const;

  /// The recorded stamp of each session's log file, by session id, for the
  /// sessions whose indexed log has one.
  std::unordered_map<std::string, IndexedLogStamp> indexed_log_stamps() const;

  void index_session_info(const SessionIndexInfo& session) const;
  /// Stores one event of `session` (and its full-text row, in one
  /// transaction); blank text and repeats store nothing.
  void index_event(const SessionIndexInfo& session, const IndexedEvent& event) const;
  /// Removes the session's event rows and their full-text rows, in short
  /// transactions; a failure part-way leaves the rows not yet deleted.
  void delete_session_events(std::string_view session_id) const;
  /// Deletes at most `max_rows` of the full-text rows listed as stale, in
  /// one transaction; returns how many went (fewer than `max_rows` when no
  /// more are listed).
  std::size_t purge_stale_rows(std::size_t max_rows) const;
  /// Every word of `query` becomes a required prefix term; best sessions
  /// first; at most min(limit, 50) hits. Never fails on the query's text.
  std::vector<SessionSearchResult> search_sessions(std::string_view query, std::uint64_t limit) const;

 private:
  LocalState state_;
};

}  // namespace kelvane::state
